/*
 * Integration tests that run the service executable as a child process, with canned command
 * outputs written into a temp folder and fixture tools first on PATH, then check what it
 * publishes: the dashboard snapshot, the CSV export, the history file, the log and the browser
 * start. Each test writes its fixture files before start(), because the service's first cycle
 * already reads them. The collector works in cycles, so checks wait through snapshotWhen for a
 * predicate instead of reading once.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "capture/csv_reader.h"
#include "support/parvel_process.h"
#include "support/temp_dir.h"

using namespace parvel::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Always the last PATH entry, so a directory passed to start() can shadow one of its tools.
const std::string kTools = std::string(PARVEL_SOURCE_DIR) + "/tests/fixtures/tools";

// The service with the fixture tools first on PATH, answering from files of the temp folder.
class FixtureService : public ::testing::Test {
protected:
    TempDir tmp;
    std::unique_ptr<ChildProcess> parvel;

    // The temp folder serves both as ProgramData, under which history.csv and parvel.log appear,
    // and as the fixture folder. GeoIP lookup is off, which is why positions come out as
    // estimates. The service's stdout goes to stdout.txt and is printed if health never comes.
    void start(const std::vector<std::string> &firstOnPath = {}) {
        std::vector<std::string> dirs = firstOnPath;
        dirs.push_back(kTools);
        parvel = std::make_unique<ChildProcess>(
            PARVEL_EXE, std::vector<std::string>{},
            std::map<std::string, std::optional<std::string>>{
                {"ProgramData", tmp.str()},
                {"PARVEL_GEOLOOKUP", "0"},
                {"PARVEL_FIXTURE_DIR", tmp.str()},
                {"TZ", "UTC"},
                {"PATH", testPath(dirs)}},
            tmp.str() + "/stdout.txt");
        ASSERT_TRUE(waitForHealth()) << tmp.read("stdout.txt");
    }
    // Polls every 100 ms until ready accepts the snapshot. On timeout it records a non-fatal
    // failure and still returns the last snapshot, so the caller's own expectations report what
    // was there.
    json snapshotWhen(const std::function<bool(const json &)> &ready, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        json snap;
        while (std::chrono::steady_clock::now() < end) {
            snap = json::parse(dashboardGet("/api/snapshot").body);
            if (ready(snap))
                return snap;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "snapshot never got ready: " << snap.dump();
        return snap;
    }
    std::string history() const { return tmp.read("Korvalt/Parvel/history.csv"); }
};

// The third row has a loopback remote and is left out, giving raw_rows 3 against filtered_rows 2.
// Process 812 has a null Path and a name with a comma and quotes, which tests both the ".exe"
// suffix and CSV quoting. A numeric State and a string SentBytes test the loosely typed fields.
TEST_F(FixtureService, PublishesEnrichedConnectionsExportAndHistory) {
    tmp.write("tcp.json",
              R"([{"Protocol":"TCP","LocalAddress":"10.0.0.5","LocalPort":50123,"RemoteAddress":"203.0.113.7","RemotePort":443,"State":"Established","OwningProcess":812},)"
              R"({"Protocol":"TCP","LocalAddress":"10.0.0.5","LocalPort":50124,"RemoteAddress":"8.8.8.8","RemotePort":53,"State":5,"OwningProcess":900},)"
              R"({"Protocol":"TCP","LocalAddress":"10.0.0.5","LocalPort":50125,"RemoteAddress":"127.0.0.5","RemotePort":80,"State":"Established","OwningProcess":812}])");
    tmp.write("processes.json", R"([{"Id":812,"ProcessName":"app, \"quoted\"","Path":null},{"Id":900,"ProcessName":"dns","Path":"C:\\x\\dns.exe"}])");
    tmp.write("adapters.json", R"({"Name":"Ethernet","ReceivedBytes":1000,"SentBytes":"500"})");
    start();

    const json snap = snapshotWhen([](const json &s) { return s["total_connections"] == 2; });
    ASSERT_EQ(snap["connections"].size(), 2u);
    const json &app = snap["connections"][0];
    EXPECT_EQ(app["program"], "app, \"quoted\".exe");
    EXPECT_EQ(app["pid"], 812);
    EXPECT_EQ(app["remote"], "203.0.113.7:443");
    EXPECT_EQ(app["country"], "Estimated");
    EXPECT_EQ(app["org"], "GeoIP disabled by setting - estimated");
    EXPECT_EQ(app["lat"], 23.36);
    EXPECT_EQ(app["lon"], -102.48);
    EXPECT_EQ(app["risk"], "normal");
    EXPECT_EQ(app["flow_level"], 4);
    const json &dns = snap["connections"][1];
    EXPECT_EQ(dns["program"], "dns.exe");
    EXPECT_EQ(dns["state"], "5");
    EXPECT_EQ(dns["lat"], -7.909999999999997);
    EXPECT_EQ(snap["capture"]["method"], "PowerShell Get-NetTCPConnection");
    EXPECT_EQ(snap["capture"]["raw_rows"], 3);
    EXPECT_EQ(snap["capture"]["filtered_rows"], 2);
    EXPECT_EQ(snap["capture"]["process_map_method"], "PowerShell Get-Process");
    EXPECT_EQ(snap["traffic"]["total_downloaded"], 1000);
    EXPECT_EQ(snap["traffic"]["total_uploaded"], 500);
    ASSERT_TRUE(snap["alerts"].is_array());
    EXPECT_EQ(snap["alerts"][0]["detail"], "app, \"quoted\".exe koblet til 203.0.113.7:443");
    EXPECT_EQ(snap["alerts"][1]["detail"], "dns.exe koblet til 8.8.8.8:53");

    const auto csv = dashboardGet("/api/export.csv");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("content-type"), "text/csv");
    EXPECT_EQ(csv.header("content-disposition"), "attachment; filename=parvel-connections.csv");
    // One header row plus the two connections gives three records; field 1 is the program, 9 the
    // latitude and 10 the longitude.
    const auto rows = parvel::capture::readCSV(csv.body);
    ASSERT_TRUE(rows) << csv.body;
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[1][1], "app, \"quoted\".exe");
    EXPECT_EQ((*rows)[1][9], "23.36");
    EXPECT_EQ((*rows)[2][10], "-83.72");

    // Seen counts grow and the history gains two records per cycle.
    const json later = snapshotWhen([](const json &s) { return s["connections"][0]["seen_count"] >= 3; });
    EXPECT_EQ(later["connections"][0]["first_seen"], snap["connections"][0]["first_seen"]);
    EXPECT_EQ(later["alerts"].size(), 2u);
    const auto records = parvel::capture::readCSV(history());
    ASSERT_TRUE(records);
    // At least three cycles of two records each have been written by the time seen_count reaches
    // 3.
    EXPECT_GE(records->size(), 6u);
    EXPECT_EQ(records->size() % 2, 0u);
    EXPECT_EQ((*records)[0][1], "app, \"quoted\".exe");
    EXPECT_EQ((*records)[0].size(), 10u);
}

TEST_F(FixtureService, BothCaptureMethodsFailing) {
    // No tcp.json makes the PowerShell query fail, and a cmd that always fails comes first on PATH.
    tmp.write("bin/cmd", "#!/bin/sh\nexit 3\n", true);
    start({tmp.str() + "/bin"});
    // The traffic sample is stored just after the capture status, in a lock hold of its own.
    const json snap = snapshotWhen(
        [](const json &s) { return s["capture"]["last_error"] != "" && s["traffic"]["mode"] != ""; });
    EXPECT_EQ(snap["capture"]["method"], "netstat -ano fallback");
    EXPECT_EQ(snap["capture"]["last_error"], "exit status 3");
    EXPECT_EQ(snap["capture"]["filtered_rows"], 0);
    EXPECT_TRUE(snap["connections"].is_null());
    EXPECT_EQ(snap["traffic"]["mode"], "interface counters unavailable");
    // The cycle logs its own line just after the capture has stored its status.
    std::string log;
    for (int i = 0; i < 100 && log.find(" collector: ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        log = tmp.read("Korvalt/Parvel/parvel.log");
    }
    // Without tcp.json, the PowerShell query exits with status 1, which is logged before the
    // netstat fallback fails with cmd's status 3.
    EXPECT_NE(log.find(" Get-NetTCPConnection fallback: exit status 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" collector: exit status 3\n"), std::string::npos) << log;
}

// The fixture tools append each browser launch to browser-starts. The extra 500 ms gives a second
// launch time to appear, so a single expected line shows the browser was opened once.
TEST_F(FixtureService, OpensTheBrowserOnceWhenHealthy) {
    start();
    for (int i = 0; i < 100 && tmp.read("browser-starts").empty(); ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(tmp.read("browser-starts"), "url.dll,FileProtocolHandler http://127.0.0.1:8765/\n");
}

} // namespace
