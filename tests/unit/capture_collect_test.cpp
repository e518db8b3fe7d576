// Connection capture, process names and traffic counters driven through fixture tools on PATH:
// every path (success, fallback, failure, odd output) runs real child processes.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/connections.h"
#include "capture/process_map.h"
#include "capture/traffic.h"
#include "capture_fixture_tools.h"
#include "service/textform.h"

using namespace parvel;
using namespace parvel::capture;
using parvel::test::FixtureTools;

namespace {

// Read in binary so CR LF line ends reach the parsers unchanged; a missing file gives an empty
// string.
std::string fixture(const std::string &name) {
    std::ifstream in(std::string(PARVEL_SOURCE_DIR) + "/tests/fixtures/capture/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The exact invocations, written out here on their own so that a slip in the product's
// constants shows.
const std::string kTCPScript =
    "$ErrorActionPreference='Stop'; Get-NetTCPConnection | Where-Object { $_.RemoteAddress -and "
    "$_.RemoteAddress "
    "-ne '0.0.0.0' -and $_.RemoteAddress -ne '::' -and $_.RemoteAddress -ne '127.0.0.1' -and "
    "$_.RemoteAddress -ne "
    "'::1' } | Select-Object "
    "@{Name='Protocol';Expression={'TCP'}},LocalAddress,LocalPort,RemoteAddress,RemotePort,"
    "State,OwningProcess | ConvertTo-Json -Compress -Depth 3";
const std::string kProcScript = "$ErrorActionPreference='SilentlyContinue'; Get-Process | Select-Object "
                                "Id,ProcessName,Path | ConvertTo-Json -Compress -Depth 2";
const std::string kAdapterScript = "$ErrorActionPreference='Stop'; Get-NetAdapterStatistics | Select-Object "
                                   "Name,ReceivedBytes,SentBytes | ConvertTo-Json -Compress -Depth 2";

// A clock whose wall time the test sets.
struct TestClock {
    // Fixing the wall time lets each test compute the expected timestamp text with timestampText;
    // the monotonic side stays the real steady clock.
    WallTime wall = std::chrono::system_clock::from_time_t(1740834309); // 2025-03-01
    Clock clock() {
        return Clock{[this] { return wall; }, [] { return std::chrono::steady_clock::now(); }};
    }
};

// Captures what the logger writes while it lives (standard error before a log file is open,
// standard output after).
class LogCapture {
public:
    // Both streams are captured at once. text ends gtest's capture on its first call and keeps the
    // result, and the destructor calls it so capture ends even when a test never reads it.
    LogCapture() {
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
    }
    std::string text() {
        if (!done_) {
            text_ = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
            done_ = true;
        }
        return text_;
    }
    ~LogCapture() { text(); }

private:
    bool done_ = false;
    std::string text_;
};

// One "program remote" string per connection, so a whole result compares in a single expectation.
std::vector<std::string> programsAndRemotes(const std::vector<Conn> &conns) {
    std::vector<std::string> out;
    for (const auto &c : conns)
        out.push_back(c.Program + " " + c.Remote);
    return out;
}

// Each test gets fresh fixture tools, state and clock. tools.answer and tools.fail set what a
// fixture tool prints or how it exits, and calls and kinds list the invocations in order.
class CaptureThroughTools : public ::testing::Test {
protected:
    FixtureTools tools;
    tracking::LiveState state;
    TestClock time;
};

// Six rows come back and four survive filtering (RawRows 6, FilteredRows 4). A PID missing from
// the process map shows as "PID 777", and an IPv6 remote is joined to its port without brackets.
TEST_F(CaptureThroughTools, PowerShellArray) {
    tools.answer("ps-proc", fixture("get_process.json"));
    tools.answer("ps-tcp", fixture("get_nettcp.json"));
    LogCapture log;
    const auto conns = collectConnections(state, time.clock());
    ASSERT_TRUE(conns) << conns.error();
    EXPECT_EQ(programsAndRemotes(*conns),
              (std::vector<std::string>{"Idle.exe 198.51.100.20:80", "PID 777 10.0.0.2:8080",
                                        "Zoom.exe fd00::5:443", "chrome.exe 203.0.113.9:443"}));
    EXPECT_EQ(state.liveCapture,
              (CaptureStatus{"PowerShell Get-NetTCPConnection", "", service::timestampText(time.wall), 6, 4,
                             "PowerShell Get-Process", ""}));
    EXPECT_EQ(log.text(), "");
    // Get-Process runs before Get-NetTCPConnection, so the process map is ready when rows are
    // named.
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"ps-proc", "-NoProfile", "-ExecutionPolicy", "Bypass",
                                                  "-Command", kProcScript}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"ps-tcp", "-NoProfile", "-ExecutionPolicy", "Bypass",
                                                  "-Command", kTCPScript}));
}

TEST_F(CaptureThroughTools, PowerShellSingleObject) {
    // A single object rather than an array still gives one row; the ProcessName gains .exe, and a
    // null Path does not matter.
    tools.answer("ps-proc", "{\"Id\":812,\"ProcessName\":\"chrome\",\"Path\":null}\r\n");
    tools.answer("ps-tcp", fixture("get_nettcp_one.json"));
    const auto conns = collectConnections(state, time.clock());
    ASSERT_TRUE(conns) << conns.error();
    ASSERT_EQ(conns->size(), 1u);
    const Conn &c = (*conns)[0];
    EXPECT_EQ(c.Local, "192.168.1.20:50000");
    EXPECT_EQ(c.Remote, "203.0.113.7:443");
    EXPECT_EQ(c.State, "Established");
    EXPECT_EQ(c.Program, "chrome.exe");
    EXPECT_EQ(state.liveCapture.RawRows, 1);
    EXPECT_EQ(state.liveCapture.FilteredRows, 1);
}

TEST_F(CaptureThroughTools, PowerShellEmptyOutputIsSuccess) {
    // Empty output is a successful capture of zero rows, and netstat is not tried; although
    // Get-Process ran, ProcessMapMethod keeps its earlier text.
    state.liveCapture.ProcessMapMethod = "from before";
    tools.answer("ps-proc", fixture("get_process.json"));
    tools.answer("ps-tcp", "\r\n");
    LogCapture log;
    const auto conns = collectConnections(state, time.clock());
    ASSERT_TRUE(conns) << conns.error();
    EXPECT_TRUE(conns->empty());
    EXPECT_EQ(state.liveCapture, (CaptureStatus{"PowerShell Get-NetTCPConnection", "",
                                                service::timestampText(time.wall), 0, 0, "from before", ""}));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(tools.kinds(), (std::vector<std::string>{"ps-proc", "ps-tcp"})); // netstat did not run
}

TEST_F(CaptureThroughTools, PowerShellFailureFallsBackToNetstat) {
    // Output of a failing tool is ignored even when it looks like JSON, here and for netstat in
    // the next test.
    tools.fail("ps-tcp", 1, "[{\"RemoteAddress\":\"203.0.113.99\"}]");
    tools.fail("ps-proc");
    tools.answer("tasklist", fixture("tasklist.csv"));
    tools.answer("netstat-tcp", fixture("netstat_ano.txt"));
    LogCapture log;
    const auto conns = collectConnections(state, time.clock());
    ASSERT_TRUE(conns) << conns.error();
    // netstat keeps IPv6 remotes in brackets, unlike the PowerShell path, and its fixture gives
    // nine raw rows of which four are kept.
    EXPECT_EQ(programsAndRemotes(*conns),
              (std::vector<std::string>{"System Idle Process 198.51.100.20:80", "Zoom.exe [fd00::5]:443",
                                        "chrome.exe 203.0.113.9:443", "chrome.exe 9.9.9.9:853"}));
    EXPECT_EQ(state.liveCapture,
              (CaptureStatus{"netstat -ano fallback", "", service::timestampText(time.wall), 9, 4,
                             "tasklist fallback", ""}));
    // The logged reason is the exit status of the failed tool.
    EXPECT_NE(log.text().find(" Get-NetTCPConnection fallback: exit status 1\n"), std::string::npos)
        << log.text();
    // The process map is built once for each method.
    EXPECT_EQ(tools.kinds(), (std::vector<std::string>{"ps-proc", "tasklist", "ps-tcp", "ps-proc", "tasklist",
                                                       "netstat-tcp"}));
    const auto calls = tools.calls();
    EXPECT_EQ(calls[1], (std::vector<std::string>{"tasklist", "/C", "tasklist /fo csv /nh"}));
    EXPECT_EQ(calls[5], (std::vector<std::string>{"netstat-tcp", "/C", "netstat -ano -p tcp"}));
}

TEST_F(CaptureThroughTools, UndecodablePowerShellOutputFallsBack) {
    tools.answer("ps-proc", fixture("get_process.json"));
    tools.answer("netstat-tcp", fixture("netstat_ano.txt"));
    // Truncated JSON, plain text and a field of the wrong type all fall back with a reason
    // starting "json". State carries over between rounds, and the process map still comes from
    // Get-Process.
    for (const std::string bad : {"[{\"RemoteAddress\":\"203.0.113.9\"},{\"Remote",
                                  "Get-NetTCPConnection : error", "{\"RemoteAddress\":[1]}"}) {
        tools.answer("ps-tcp", bad);
        LogCapture log;
        const auto conns = collectConnections(state, time.clock());
        ASSERT_TRUE(conns) << conns.error();
        EXPECT_EQ(conns->size(), 4u) << bad;
        EXPECT_EQ(state.liveCapture.Method, "netstat -ano fallback");
        EXPECT_EQ(state.liveCapture.ProcessMapMethod, "PowerShell Get-Process");
        EXPECT_NE(log.text().find(" Get-NetTCPConnection fallback: json"), std::string::npos) << log.text();
    }
}

TEST_F(CaptureThroughTools, BothMethodsFail) {
    // When netstat fails too, its error becomes both the result and LastError, and Method names
    // the netstat fallback. Both counts are 0, and the process map and traffic method texts stay
    // as they were.
    state.liveCapture.ProcessMapMethod = "from before";
    state.liveCapture.TrafficMethod = "traffic";
    tools.fail("ps-tcp", 1);
    tools.fail("netstat-tcp", 2, "TCP 10.0.0.8:555 203.0.113.9:443 ESTABLISHED 812\n");
    tools.answer("ps-proc", fixture("get_process.json"));
    LogCapture log;
    const auto conns = collectConnections(state, time.clock());
    EXPECT_EQ(conns, std::unexpected(std::string("exit status 2")));
    EXPECT_EQ(state.liveCapture,
              (CaptureStatus{"netstat -ano fallback", "exit status 2", service::timestampText(time.wall), 0,
                             0, "from before", "traffic"}));

    // The cycle then records the error again, later; method and counts stay.
    time.wall += std::chrono::seconds(3);
    // setCaptureError sets the error and moves the time field to the clock's new wall time;
    // everything else stays.
    setCaptureError(state, conns.error(), time.clock());
    EXPECT_EQ(state.liveCapture,
              (CaptureStatus{"netstat -ano fallback", "exit status 2", service::timestampText(time.wall), 0,
                             0, "from before", "traffic"}));
}

TEST_F(CaptureThroughTools, MissingToolsFailToo) {
    // PATH then holds only a missing folder, so no tool starts. The log names powershell.exe for
    // the first try, the final error comes from the cmd step that runs netstat, and LastError
    // matches it.
    const test::ScopedPath empty("/nonexistent-parvel-dir");
    LogCapture log;
    const auto conns = collectConnections(state, time.clock());
    ASSERT_FALSE(conns);
    EXPECT_NE(conns.error().find("cmd"), std::string::npos) << conns.error();
    EXPECT_EQ(state.liveCapture.LastError, conns.error());
    EXPECT_NE(log.text().find("Get-NetTCPConnection fallback: powershell.exe"), std::string::npos)
        << log.text();
}

TEST_F(CaptureThroughTools, ProcessMapFallbacks) {
    // Get-Process fails, tasklist answers.
    tools.fail("ps-proc");
    tools.answer("tasklist", fixture("tasklist.csv"));
    // processMap gives the map and its method text; the tasklist name of PID 0 keeps its spaces.
    auto [map, method] = processMap();
    EXPECT_EQ(method, "tasklist fallback");
    EXPECT_EQ(map.at(812), "chrome.exe");
    EXPECT_EQ(map.at(0), "System Idle Process");

    // Empty, or mistyped, PowerShell output counts as a failure too.
    for (const char *bad : {"  \r\n", "{\"Id\":1.5,\"ProcessName\":\"x\"}", "[]"}) {
        tools.answer("ps-proc", bad);
        EXPECT_EQ(processMap().second, "tasklist fallback") << bad;
    }

    // A single row with nothing in it is still a success.
    tools.answer("ps-proc", "{\"Id\":5,\"ProcessName\":\"\",\"Path\":null}");
    // The empty ProcessName is kept as an empty name with no .exe added, and PID 5 is still
    // mapped.
    const auto one = processMap();
    EXPECT_EQ(one.second, "PowerShell Get-Process");
    EXPECT_EQ(one.first, (ProcessMap{{5, ""}}));

    // Malformed tasklist CSV empties the map, and connections go by PID.
    tools.fail("ps-proc");
    tools.answer("tasklist", fixture("tasklist_stray_quote.csv"));
    const auto empty = processMap();
    EXPECT_EQ(empty.second, "tasklist fallback");
    EXPECT_TRUE(empty.first.empty());

    tools.answer("ps-tcp", fixture("get_nettcp_one.json"));
    const auto conns = collectConnections(state, time.clock());
    ASSERT_TRUE(conns) << conns.error();
    ASSERT_EQ(conns->size(), 1u);
    EXPECT_EQ((*conns)[0].Program, "PID 812");
    // The method text names tasklist even though the map it gave is empty.
    EXPECT_EQ(state.liveCapture.ProcessMapMethod, "tasklist fallback");

    // tasklist failing as well: an empty map, same method text.
    tools.fail("tasklist", 1, "\"chrome.exe\",\"812\"\n");
    EXPECT_EQ(processMap(), (std::pair<ProcessMap, std::string>{{}, "tasklist fallback"}));
}

TEST_F(CaptureThroughTools, TrafficCountersAndFallbacks) {
    // All three samples share one wall time; the monotonic seconds 50, 52 and 54 set the 2 s
    // interval the rates use.
    const SampleTime t0{time.wall, MonoTime{std::chrono::seconds(50)}};
    const SampleTime t2{time.wall, MonoTime{std::chrono::seconds(52)}};
    const SampleTime t4{time.wall, MonoTime{std::chrono::seconds(54)}};

    tools.answer("ps-adapter",
                 "[{\"Name\":\"Ethernet\",\"ReceivedBytes\":1000,\"SentBytes\":\"123\"},{\"Name\":\"Wi-Fi\","
                 "\"ReceivedBytes\":500,\"SentBytes\":77}]\r\n");
    // Numbers and numeric strings both count: 1000 + 500 received and 77 + 123 sent give totals of
    // 1500 and 200. With no earlier sample, both rates and the fifth field, the interval, are 0.
    updateTrafficStats(state, t0);
    EXPECT_EQ(state.liveTraffic, (TrafficStats{0, 0, 1500, 200, 0, "PowerShell Get-NetAdapterStatistics"}));
    EXPECT_EQ(state.liveCapture.TrafficMethod, "PowerShell Get-NetAdapterStatistics");
    EXPECT_EQ(tools.calls().back(), (std::vector<std::string>{"ps-adapter", "-NoProfile", "-ExecutionPolicy",
                                                              "Bypass", "-Command", kAdapterScript}));

    // Zero counters make PowerShell fail; netstat -e answers.
    tools.answer("ps-adapter", "{\"Name\":\"Ethernet\",\"ReceivedBytes\":0,\"SentBytes\":0}");
    tools.answer("netstat-e", "Interface Statistics\r\n\r\nBytes   3500 / 1200\r\n");
    updateTrafficStats(state, t2);
    // Rates are the change over the 2 s since t0: (3500 − 1500) / 2 = 1000 down and (1200 − 200) /
    // 2 = 500 up, with the interval recorded as 2.
    EXPECT_EQ(state.liveTraffic, (TrafficStats{1000, 500, 3500, 1200, 2, "netstat -e fallback"}));
    EXPECT_EQ(tools.calls().back(), (std::vector<std::string>{"netstat-e", "/C", "netstat -e"}));

    // Columns separated by spaces only cannot be read: both methods fail.
    tools.fail("ps-adapter");
    tools.answer("netstat-e", fixture("netstat_e_windows.txt"));
    updateTrafficStats(state, t4);
    // When both methods fail, the totals, rates and interval stay from t2 and only the mode text
    // changes; prevSampleTime is not moved to t4.
    EXPECT_EQ(state.liveTraffic, (TrafficStats{1000, 500, 3500, 1200, 2, "interface counters unavailable"}));
    EXPECT_EQ(state.liveCapture.TrafficMethod, "interface counters unavailable");
    EXPECT_EQ(state.prevSampleTime, t2.mono);

    // Output of a failing netstat -e is ignored even though it holds a Bytes line, so the download
    // total stays 3500.
    tools.fail("netstat-e", 1, "Bytes 9 / 9\n");
    updateTrafficStats(state, t4);
    EXPECT_EQ(state.liveTraffic.Mode, "interface counters unavailable");
    EXPECT_EQ(state.liveTraffic.TotalDownloaded, 3500);
}

} // namespace
