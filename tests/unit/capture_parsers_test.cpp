// The parsing halves of the probes, fed with recorded and hand-made tool outputs.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture/connections.h"
#include "capture/csv_reader.h"
#include "capture/process_map.h"
#include "capture/text_lines.h"
#include "capture/traffic.h"

using namespace parvel;
using namespace parvel::capture;

namespace {

// Reads in binary mode so CR bytes reach the parsers unchanged. A file that cannot be opened
// yields an empty string and no error.
std::string fixture(const std::string &name) {
    std::ifstream in(std::string(PARVEL_SOURCE_DIR) + "/tests/fixtures/capture/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The returned pointer points into conns, so it is valid only while that vector is left unchanged.
const Conn *findRemote(const std::vector<Conn> &conns, const std::string &remoteIP) {
    for (const auto &c : conns)
        if (c.RemoteIP == remoteIP)
            return &c;
    return nullptr;
}

// --- netstat -ano -p tcp

TEST(ConnsFromNetstat, RecordedOutput) {
    const ProcessMap names = {{812, "chrome.exe"}, {4321, "Zoom.exe"}, {1012, ""}};
    const auto r = connsFromNetstat(fixture("netstat_ano.txt"), names);
    // Every line beginning with TCP counts, the lower-case one and the header do not.
    EXPECT_EQ(r.rawRows, 9);
    ASSERT_EQ(r.conns.size(), 4u);

    const Conn *web = findRemote(r.conns, "203.0.113.9");
    ASSERT_TRUE(web);
    EXPECT_EQ(web->Protocol, "TCP");
    EXPECT_EQ(web->Local, "10.0.0.8:555");
    EXPECT_EQ(web->Remote, "203.0.113.9:443");
    EXPECT_EQ(web->RemotePort, "443");
    EXPECT_EQ(web->State, "ESTABLISHED");
    EXPECT_EQ(web->PID, 812);
    EXPECT_EQ(web->Program, "chrome.exe");

    const Conn *v6 = findRemote(r.conns, "fd00::5");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->Remote, "[fd00::5]:443"); // the column as it stands
    EXPECT_EQ(v6->RemotePort, "443");
    EXPECT_EQ(v6->Local, "[fd00::8]:49800");
    EXPECT_EQ(v6->Program, "Zoom.exe");

    const Conn *tw = findRemote(r.conns, "198.51.100.20");
    ASSERT_TRUE(tw);
    EXPECT_EQ(tw->State, "TIME_WAIT");
    // The map has no name for this row's PID, so the program becomes "PID " followed by the
    // number, here 0.
    EXPECT_EQ(tw->Program, "PID 0");

    EXPECT_TRUE(findRemote(r.conns, "9.9.9.9"));
    // Listening sockets, loopback, link-local and four-column lines give nothing.
    EXPECT_FALSE(findRemote(r.conns, "127.0.0.1"));
    EXPECT_FALSE(findRemote(r.conns, "fe80::2"));
    EXPECT_FALSE(findRemote(r.conns, "192.0.2.33"));
}

TEST(ConnsFromNetstat, OddLines) {
    // Trace: "garbage" is not counted. "TCP" alone counts as a raw row but is too short, and
    // leading spaces do not stop a line from counting, which makes 5 raw rows. The PID "x" becomes
    // 0, and tabs split columns like spaces. The *:* listener is dropped. The eight-column line
    // takes its state from column four ("c") and its PID from the last column.
    const std::string text = "garbage\n"
                             "TCP\n"                                             // raw row, too short
                             "TCPv6 10.0.0.1:1 203.0.113.1:2 ESTABLISHED x\n"    // PID none: 0
                             "   TCP\t10.0.0.1:1\t203.0.113.2:2\tSTATE\t-5   \n" // tabs, odd state
                             "TCP 10.0.0.1:1 *:* LISTENING 4\n"
                             "TCP a 203.0.113.3:7 c d e f 99\n"; // the last column is the PID
    const auto r = connsFromNetstat(text, {});
    EXPECT_EQ(r.rawRows, 5);
    ASSERT_EQ(r.conns.size(), 3u);
    EXPECT_EQ(r.conns[0].PID, 0);
    EXPECT_EQ(r.conns[0].Program, "PID 0");
    EXPECT_EQ(r.conns[1].PID, -5);
    EXPECT_EQ(r.conns[1].Program, "PID -5");
    EXPECT_EQ(r.conns[1].State, "STATE");
    EXPECT_EQ(r.conns[2].PID, 99);
    EXPECT_EQ(r.conns[2].State, "c");
    EXPECT_EQ(r.conns[2].Remote, "203.0.113.3:7");

    const auto empty = connsFromNetstat("", {});
    EXPECT_EQ(empty.rawRows, 0);
    EXPECT_TRUE(empty.conns.empty());

    // The bytes are i*7 mod 256, so NULs and high bytes are mixed throughout, and no connection
    // may come of them.
    std::string binary(4096, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 7);
    const auto b = connsFromNetstat(binary, {});
    EXPECT_TRUE(b.conns.empty());
}

TEST(ForEachLine, LineEndsAndTheSixtyFourKiBRule) {
    // Copies each view out, because the view is only valid during the callback. Returning true
    // asks for the next line.
    auto lines = [](const std::string &text) {
        std::vector<std::string> out;
        forEachLine(text, [&](std::string_view l) {
            out.emplace_back(l);
            return true;
        });
        return out;
    };
    // LF and CRLF end lines, a lone CR stays inside the line, an empty line between two LFs is
    // kept, and a last line without a terminator is kept.
    EXPECT_EQ(lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(lines("a\rb\n"), (std::vector<std::string>{"a\rb"}));
    EXPECT_TRUE(lines("").empty());

    // The limit counts the terminator, so max-1 bytes plus LF or max-2 plus CRLF exactly fill it.
    // An unterminated last line may use all max bytes.
    const std::size_t max = kMaxLineBytes;
    // Fits exactly, with LF and with CRLF; the next line is read.
    EXPECT_EQ(lines(std::string(max - 1, 'x') + "\nnext").size(), 2u);
    EXPECT_EQ(lines(std::string(max - 2, 'x') + "\r\nnext").size(), 2u);
    EXPECT_EQ(lines("first\n" + std::string(max, 'x')).size(), 2u);
    // One byte too many ends the reading; earlier lines stay.
    EXPECT_EQ(lines("first\n" + std::string(max, 'x') + "\nlater\n"), (std::vector<std::string>{"first"}));
    // max-1 bytes plus CRLF makes max+1, one byte over, so reading stops after "first".
    EXPECT_EQ(lines("first\n" + std::string(max - 1, 'x') + "\r\nlater\n"),
              (std::vector<std::string>{"first"}));
    EXPECT_EQ(lines("first\n" + std::string(max + 1, 'x')), (std::vector<std::string>{"first"}));
}

TEST(ConnsFromNetstat, ALongLineEndsTheReading) {
    // The padded line plus its LF is exactly kMaxLineBytes and is read. The 10 MiB line stops
    // reading, so the final good line is never seen, which gives 2 raw rows with the padded one
    // second.
    const std::string good = "TCP 10.0.0.8:1 203.0.113.1:443 ESTABLISHED 1\n";
    std::string fits = "TCP 10.0.0.8:2 203.0.113.2:443 ESTABLISHED 2";
    fits.resize(kMaxLineBytes - 1, ' ');
    std::string tooLong = "TCP 10.0.0.8:3 203.0.113.3:443 ESTABLISHED 3";
    tooLong.resize(10 * 1024 * 1024, ' ');
    const auto r = connsFromNetstat(good + fits + "\n" + tooLong + "\n" + good, {});
    EXPECT_EQ(r.rawRows, 2);
    ASSERT_EQ(r.conns.size(), 2u);
    EXPECT_EQ(r.conns[1].RemoteIP, "203.0.113.2");
}

// --- PowerShell rows

TEST(ConnsFromRows, RecordedOutput) {
    const auto rows = decodeJSONRows<psTCP>(fixture("get_nettcp.json"));
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->rows.size(), 6u);
    const ProcessMap names = {{812, "chrome.exe"}, {4321, ""}};
    const auto conns = connsFromRows(rows->rows, names);
    ASSERT_EQ(conns.size(), 4u); // 127.0.0.5 and fe80::1 dropped

    const Conn *web = findRemote(conns, "203.0.113.9");
    ASSERT_TRUE(web);
    EXPECT_EQ(web->Local, "10.0.0.8:555");
    EXPECT_EQ(web->Remote, "203.0.113.9:443");
    // Here State arrives as the number 5 and is shown through jsonValueText as "5", while netstat
    // gives state names.
    EXPECT_EQ(web->State, "5");
    EXPECT_EQ(web->Program, "chrome.exe");

    const Conn *v6 = findRemote(conns, "fd00::5");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->Remote, "fd00::5:443"); // no brackets on this method
    EXPECT_EQ(v6->RemotePort, "443");
    EXPECT_EQ(v6->Local, "fd00::8:49800");
    EXPECT_EQ(v6->State, "Established");
    EXPECT_EQ(v6->Program, "PID 4321"); // an empty name counts as none

    const Conn *tw = findRemote(conns, "198.51.100.20");
    ASSERT_TRUE(tw);
    EXPECT_EQ(tw->RemotePort, "80");
    EXPECT_EQ(tw->State, "11");
    EXPECT_EQ(tw->Program, "PID 0");
}

TEST(ConnsFromRows, AddressesAreCleanedBeforeTheTest) {
    // Surrounding spaces, brackets and the %zone suffix are removed before the address is used.
    // The link-local local address does not drop the row, so only the remote address is tested.
    // The port 49801.0 prints as "49801", and the unset State and PID give "<nil>" and 0.
    psTCP row;
    row.LocalAddress = " [fe80::8%12] ";
    row.LocalPort = JSONValue(49801.0);
    row.RemoteAddress = "[2001:db8::7%3]";
    row.RemotePort = JSONValue("8443");
    const auto conns = connsFromRows({row}, {});
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].RemoteIP, "2001:db8::7");
    EXPECT_EQ(conns[0].Remote, "2001:db8::7:8443");
    EXPECT_EQ(conns[0].Local, "fe80::8:49801");
    EXPECT_EQ(conns[0].State, "<nil>");
    EXPECT_EQ(conns[0].Program, "PID 0");
}

TEST(SortConns, ByProgramThenAddressAsBytes) {
    // Only Program and RemoteIP are set, the two keys sortConns orders by.
    auto conn = [](std::string program, std::string ip) {
        Conn c;
        c.Program = std::move(program);
        c.RemoteIP = std::move(ip);
        return c;
    };
    std::vector<Conn> conns = {conn("chrome.exe", "9.9.9.9"),  conn("\xc3\x86rlig.exe", "1.1.1.1"),
                               conn("chrome.exe", "10.0.0.2"), conn("Zoom.exe", "1.1.1.1"),
                               conn("PID 812", "1.1.1.1"),     conn("chrome", "1.1.1.1")};
    sortConns(conns);
    std::vector<std::string> order;
    for (const auto &c : conns)
        order.push_back(c.Program + " " + c.RemoteIP);
    EXPECT_EQ(order, (std::vector<std::string>{"PID 812 1.1.1.1", "Zoom.exe 1.1.1.1", "chrome 1.1.1.1",
                                               "chrome.exe 10.0.0.2", "chrome.exe 9.9.9.9",
                                               "\xc3\x86rlig.exe 1.1.1.1"}));
}

// --- process names

TEST(ProcessNames, NameRules) {
    // ProcessName wins over Path. ".exe" is added unless the name already ends in it, in any case,
    // so "app.exe.bak" gets another. With no name, the last non-empty part of Path is used, split
    // on both slash kinds, so trailing separators give "Tools.exe". A bare drive or UNC share root
    // gives an empty name.
    struct Case {
        const char *name, *path, *want;
    } cases[] = {
        {"chrome", "", "chrome.exe"},
        {"System", "", "System.exe"},
        {"SETUP.EXE", "", "SETUP.EXE"},
        {"Tool.ExE", "", "Tool.ExE"},
        {"app.exe.bak", "", "app.exe.bak.exe"},
        {"code", "C:\\x\\Other.exe", "code.exe"},
        {"", "C:\\Tools\\Setup.EXE", "Setup.EXE"},
        {"", "C:\\Tools\\setup", "setup.exe"},
        {"", "C:\\Tools\\\\", "Tools.exe"},
        {"", "\\\\server\\share\\bin\\tool.exe", "tool.exe"},
        {"", "C:/mixed\\dirs/run.exe", "run.exe"},
        {"", "/usr/bin/python3", "python3.exe"},
        {"", "C:", ""},
        {"", "\\\\server\\share", ""},
        {"", "\\\\", ""},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        psProc row;
        row.ProcessName = c.name;
        row.Path = c.path;
        EXPECT_EQ(programNameOf(row), c.want) << c.name << " | " << c.path;
    }
}

TEST(ProcessNames, RowsToMap) {
    // The fixture's rows for PIDs 0 and 4 go through the same naming rules and come out as
    // Idle.exe and System.exe.
    const auto rows = decodeJSONRows<psProc>(fixture("get_process.json"));
    ASSERT_TRUE(rows) << rows.error();
    const auto map = processMapFromRows(rows->rows);
    EXPECT_EQ(map, (ProcessMap{{0, "Idle.exe"},
                               {4, "System.exe"},
                               {812, "chrome.exe"},
                               {4321, "Zoom.exe"},
                               {1012, "svchost.exe"}}));

    // A repeated Id keeps the later row. A row with neither name nor path still gets an entry,
    // with an empty name and no ".exe" added.
    const auto later = processMapFromRows({{7, "first", ""}, {7, "second", ""}, {9, "", ""}});
    EXPECT_EQ(later, (ProcessMap{{7, "second.exe"}, {9, ""}}));
}

TEST(ProcessNames, TasklistCSV) {
    // Unlike PowerShell rows, tasklist names are kept as printed, with no ".exe" added.
    EXPECT_EQ(processMapFromTasklistCSV(fixture("tasklist.csv")), (ProcessMap{{0, "System Idle Process"},
                                                                              {4, "System"},
                                                                              {1012, "svchost.exe"},
                                                                              {812, "chrome.exe"},
                                                                              {4321, "Zoom.exe"}}));

    // Doubled quotes unescape, and a quoted field may hold a newline. Records with fewer than two
    // fields and blank lines are skipped. Leading spaces stay in a name, while tabs around the PID
    // are trimmed. A repeated PID keeps the last name.
    const std::pair<std::string, ProcessMap> cases[] = {
        {"\"a \"\"quoted\"\" name.exe\",\"5\"\n", {{5, "a \"quoted\" name.exe"}}},
        {"\"two\nlines.exe\",\"6\"\r\n", {{6, "two\nlines.exe"}}},
        {"plain.exe,7\nshort\n\n\r\n  padded.exe,8", {{7, "plain.exe"}, {8, "  padded.exe"}}},
        {"a.exe,9\nb.exe,9\n", {{9, "b.exe"}}},
        {"x.exe,\t10\t\n", {{10, "x.exe"}}},
        {"\"\",\"11\"\n", {{11, ""}}},
        {"", {}},
        // any syntax error empties the whole map
        {"ok.exe,1\nbad\"name.exe,2\n", {}},
        {"ok.exe,1\n\"unterminated,2\n", {}},
        {"ok.exe,1\n\"a\"b,3\n", {}},
        {"\"ok.exe\", \"4\"\n", {}},
    };
    for (const auto &[text, want] : cases)
        EXPECT_EQ(processMapFromTasklistCSV(text), want) << text;

    // A stray quote anywhere in the recorded file also empties the whole map.
    EXPECT_TRUE(processMapFromTasklistCSV(fixture("tasklist_stray_quote.csv")).empty());
}

TEST(ReadCSV, RecordsOfDifferingLength) {
    // The blank CRLF line is dropped, records keep their own lengths, and a quoted comma stays
    // inside its field.
    const auto r = readCSV("a,b,c\r\n\r\nd\n\"e,f\",,\"\"\n");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0], (CSVRecord{"a", "b", "c"}));
    EXPECT_EQ((*r)[1], (CSVRecord{"d"}));
    EXPECT_EQ((*r)[2], (CSVRecord{"e,f", "", ""}));
}

// --- traffic counters

TEST(ParseCounter, DigitsWithSeparators) {
    // Spaces, tabs, commas and dots between digits count as group separators and are dropped. A
    // leading sign is allowed and the range is exactly int64. Empty or separator-only text, CR,
    // form feed, 'e' and a bare "-" give nullopt.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"100 ", 100},
        {"1,234", 1234},
        {"5.678", 5678},
        {"1 234\t567", 1234567},
        {"+5", 5},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {",.", std::nullopt},
        {"12\r", std::nullopt},
        {"1\f2", std::nullopt},
        {"1e5", std::nullopt},
        {"-", std::nullopt},
    };
    for (const auto &[text, want] : cases)
        EXPECT_EQ(parseCounter(text), want) << "[" << text << "]";
}

TEST(CounterPattern, LongestRunsLeftToRight) {
    using V = std::vector<std::string_view>;
    // A run starts at a digit and may end on a separator, as "100 " shows. A slash, a colon or a
    // vertical tab ends the run, while a form feed joins digits.
    EXPECT_EQ(counterPattern.findAll("Bytes 100 200"), (V{"100 200"}));
    EXPECT_EQ(counterPattern.findAll("Received 100 / Sent 200"), (V{"100 ", "200"}));
    EXPECT_EQ(counterPattern.findAll("a1,234b5.678"), (V{"1,234", "5.678"}));
    EXPECT_EQ(counterPattern.findAll("0/0"), (V{"0", "0"}));
    EXPECT_EQ(counterPattern.findAll("1\f2\v3"), (V{"1\f2", "3"}));
    EXPECT_EQ(counterPattern.findAll(".,5"), (V{"5"}));
    EXPECT_TRUE(counterPattern.findAll("no digits").empty());
    // one run as long as the line, where a backtracking engine would recurse per character
    const std::string digits(1 << 20, '7');
    EXPECT_EQ(counterPattern.findAll(digits).size(), 1u);
}

TEST(CountersFromNetstatE, TheLineRule) {
    using C = std::optional<std::pair<std::int64_t, std::int64_t>>;
    // Turns the result into an optional pair so it compares with EXPECT_EQ and prints on failure.
    auto read = [](const std::string &text) -> C {
        const auto c = countersFromNetstatE(text);
        if (!c)
            return std::nullopt;
        return std::make_pair(c->received, c->sent);
    };
    // A line needs at least two runs, and the first two are taken as received and sent. Wide
    // spaces merge "100 … 200" into one run, so that line fails. When two lines qualify here, the
    // later one is used. The line of kMaxLineBytes spaces plus its LF stops reading, so "Bytes 1 /
    // 2" is never reached.
    const std::pair<std::string, C> cases[] = {
        {"Bytes                    100            200", std::nullopt}, // one match
        {"Received 100 / Sent 200", std::make_pair(100, 200)},
        {"Bytes 1,234x5.678", std::make_pair(1234, 5678)},
        {"Bytes 0 / 0\nBytes 7 / 9", std::make_pair(7, 9)},
        {"Bytes 0 / 5", std::make_pair(0, 5)},
        {"Bytes 99999999999999999999 / 5\nBytes 1 / 2", std::make_pair(1, 2)},
        {"   \n\t\nBytes 3:4 and 5", std::make_pair(3, 4)},
        {"Only 5", std::nullopt},
        {"", std::nullopt},
        {std::string(kMaxLineBytes, ' ') + "\nBytes 1 / 2", std::nullopt},
    };
    for (const auto &[text, want] : cases)
        EXPECT_EQ(read(text), want) << text.substr(0, 60);

    EXPECT_EQ(read(fixture("netstat_e_slash.txt")),
              std::make_pair(std::int64_t{1234567890}, std::int64_t{987654321}));
    EXPECT_EQ(read(fixture("netstat_e_windows.txt")), std::nullopt);
}

TEST(CountersFromRows, SumsEveryRow) {
    // Each row is read through toInt and summed: received 1000 + 500 (500.7 truncated) + 0 (null)
    // = 1500, sent 123 + 77 = 200.
    const auto rows = decodeJSONRows<psAdapterStat>(
        R"([{"Name":"Ethernet","ReceivedBytes":1000,"SentBytes":"123"},{"Name":"Wi-Fi","ReceivedBytes":500.7,"SentBytes":77},{"ReceivedBytes":null}])");
    ASSERT_TRUE(rows) << rows.error();
    const auto c = countersFromRows(rows->rows);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->received, 1500);
    EXPECT_EQ(c->sent, 200);

    // All-zero totals, a negative received count and no rows at all each give no reading.
    psAdapterStat zero;
    zero.ReceivedBytes = JSONValue(0.0);
    zero.SentBytes = JSONValue("0");
    EXPECT_FALSE(countersFromRows({zero, zero}));
    psAdapterStat negative;
    negative.ReceivedBytes = JSONValue(-5.0);
    EXPECT_FALSE(countersFromRows({negative}));
    EXPECT_FALSE(countersFromRows({}));
}

// --- rates

class TrafficSamples : public ::testing::Test {
protected:
    tracking::LiveState state;
    // An arbitrary monotonic base; each sample is placed at an offset from it.
    const MonoTime t0{std::chrono::seconds(1000)};

    // The wall time is left at its default in every sample, so the rates here come from the
    // monotonic part.
    SampleTime at(std::chrono::nanoseconds offset) { return {WallTime{}, t0 + offset}; }
    void sample(std::int64_t rx, std::int64_t tx, std::chrono::nanoseconds offset,
                const char *method = kTrafficPowerShell) {
        recordTrafficSample(state, CounterReading{{rx, tx}, method}, at(offset));
    }
    // A failed read is passed as nullopt, with no counter reading.
    void failure(std::chrono::nanoseconds offset) { recordTrafficSample(state, std::nullopt, at(offset)); }
};

TEST_F(TrafficSamples, FirstReadingSetsTotalsOnly) {
    // A failure before any success only sets the mode text and leaves no previous sample time.
    failure(std::chrono::seconds(0));
    EXPECT_EQ(state.liveTraffic.Mode, "interface counters unavailable");
    EXPECT_FALSE(state.prevSampleTime);

    // With no previous sample there is no interval, so both rates and SampleSeconds stay 0 while
    // the totals and previous values are stored.
    sample(1000, 500, std::chrono::seconds(1));
    EXPECT_EQ(state.liveTraffic, (TrafficStats{0, 0, 1000, 500, 0, "PowerShell Get-NetAdapterStatistics"}));
    EXPECT_EQ(state.liveCapture.TrafficMethod, "PowerShell Get-NetAdapterStatistics");
    EXPECT_EQ(state.prevRx, 1000);
    EXPECT_EQ(state.prevTx, 500);
    EXPECT_EQ(state.prevSampleTime, t0 + std::chrono::seconds(1));
}

TEST_F(TrafficSamples, RatesOverTheMonotonicInterval) {
    sample(1000, 500, std::chrono::seconds(0));
    sample(2000, 500, std::chrono::milliseconds(2500));
    // 1000 bytes over 2.5 s gives 400 B/s, and the unchanged sent total gives 0. SampleSeconds
    // holds the whole seconds, 2.
    EXPECT_EQ(state.liveTraffic, (TrafficStats{400, 0, 2000, 500, 2, "PowerShell Get-NetAdapterStatistics"}));

    // Same sample time: rates and seconds stay, totals and the previous sample move on.
    sample(2100, 600, std::chrono::milliseconds(2500), kTrafficNetstat);
    // The mode follows the method of the latest reading.
    EXPECT_EQ(state.liveTraffic, (TrafficStats{400, 0, 2100, 600, 2, "netstat -e fallback"}));
    EXPECT_EQ(state.prevRx, 2100);

    // A failure changes only the method texts ...
    failure(std::chrono::seconds(4));
    EXPECT_EQ(state.liveTraffic, (TrafficStats{400, 0, 2100, 600, 2, "interface counters unavailable"}));
    EXPECT_EQ(state.liveCapture.TrafficMethod, "interface counters unavailable");
    EXPECT_EQ(state.prevSampleTime, t0 + std::chrono::milliseconds(2500));

    // ... and the next success measures over the whole time since the last one.
    sample(5100, 1600, std::chrono::milliseconds(5500));
    // 2.5 s to 5.5 s is 3 s: (5100 - 2100) / 3 = 1000 and (1600 - 600) / 3 = 333, truncated.
    EXPECT_EQ(state.liveTraffic,
              (TrafficStats{1000, 333, 5100, 1600, 3, "PowerShell Get-NetAdapterStatistics"}));

    // Fractions are truncated: 1000 bytes over 1.5 s.
    sample(6100, 1600, std::chrono::milliseconds(7000));
    EXPECT_EQ(state.liveTraffic.DownloadBps, 666);
    EXPECT_EQ(state.liveTraffic.SampleSeconds, 1);

    // Less than a second: the fraction counts, the whole seconds are 0.
    sample(6101, 1600, std::chrono::milliseconds(7250));
    // 1 byte over 0.25 s gives 4 B/s.
    EXPECT_EQ(state.liveTraffic.DownloadBps, 4);
    EXPECT_EQ(state.liveTraffic.SampleSeconds, 0);
}

TEST_F(TrafficSamples, ACounterGoingDownGivesZeroRates) {
    sample(1000, 500, std::chrono::seconds(0));
    sample(3000, 1500, std::chrono::seconds(2));
    ASSERT_EQ(state.liveTraffic.DownloadBps, 1000);
    // Sent fell from 1500 to 100, so both rates and the seconds drop to 0 even though received
    // rose. The totals still move on, so the next step measures (5000 - 4000) / 2 = 500 and (300 -
    // 100) / 2 = 100.
    sample(4000, 100, std::chrono::seconds(4));
    EXPECT_EQ(state.liveTraffic, (TrafficStats{0, 0, 4000, 100, 0, "PowerShell Get-NetAdapterStatistics"}));
    sample(5000, 300, std::chrono::seconds(6));
    EXPECT_EQ(state.liveTraffic,
              (TrafficStats{500, 100, 5000, 300, 2, "PowerShell Get-NetAdapterStatistics"}));
}

} // namespace
