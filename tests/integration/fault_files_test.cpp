// Files that fail under the service: a data directory that cannot be created, a history file that
// cannot be written or sits on a full file system, a log file removed while the service runs.
// The history is read back strictly each time: whole records of ten fields, nothing torn.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "capture/csv_reader.h"
#include "service/textform.h"
#include "support/private_mounts.h"
#include "support/service_under_fault.h"
#include "tracking/history.h"

using namespace parvel::test;
using namespace std::chrono_literals;
using nlohmann::json;
using parvel::capture::CSVRecord;

namespace {

const std::string kFaultyTools = std::string(PARVEL_SOURCE_DIR) + "/tests/fixtures/faulty";

// The history text read strictly: it ends with a line feed (or is empty) and every record has
// the ten fields of a connection.
std::vector<CSVRecord> wholeRecords(const std::string &text) {
    EXPECT_TRUE(text.empty() || text.back() == '\n')
        << "torn tail: ..." << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    const auto records = parvel::capture::readCSV(text);
    EXPECT_TRUE(records) << records.error();
    if (!records)
        return {};
    for (std::size_t i = 0; i < records->size(); ++i)
        EXPECT_EQ((*records)[i].size(), 10u) << "record " << i << " is not whole";
    return *records;
}

// Fills the file system holding dir until it refuses more; the filler file's path.
std::string fillFileSystem(const std::string &dir) {
    const std::string path = dir + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    const std::string block(64 * 1024, 'f');
    for (std::size_t chunk = block.size(); chunk > 0;) {
        if (::write(fd, block.data(), chunk) < 0) {
            EXPECT_EQ(errno, ENOSPC);
            chunk /= 2; // the last blocks are taken a little at a time
        }
    }
    ::close(fd);
    return path;
}

// ------------------------------------------------------------------------------------------
// The history append on its own, against real files.

std::vector<parvel::Conn> numberedConns(int count) {
    std::vector<parvel::Conn> conns;
    for (int i = 1; i <= count; ++i) {
        parvel::Conn c;
        c.Protocol = "TCP";
        c.Program = "app, with a comma.exe";
        c.PID = 812;
        c.RemoteIP = "203.0.113.7";
        c.RemotePort = std::to_string(i);
        c.State = "Established";
        c.Country = "Estimated";
        c.Org = "GeoIP disabled by setting - estimated";
        c.Risk = "normal";
        conns.push_back(c);
    }
    return conns;
}

parvel::Clock fixedWallClock() {
    parvel::Clock clock;
    clock.wall = [] { return std::chrono::system_clock::from_time_t(1740834309); };
    return clock;
}

TEST(HistoryFaults, AFullFileSystemLeavesOnlyWholeRecordsAndAppendsResumeWhenSpaceReturns) {
    TempDir tmp;
    const std::string fs = tmp.str() + "/fs";
    SmallTmpfs tmpfs(fs, 256 * 1024);
    if (!tmpfs.mounted())
        GTEST_SKIP() << tmpfs.error();
    const std::string path = fs + "/history.csv";
    const auto conns = numberedConns(100); // some 12 KB, three buffers' worth
    const parvel::Clock clock = fixedWallClock();

    parvel::tracking::appendHistory(path, conns, clock);
    const std::size_t before = wholeRecords(ServiceUnderFault::readFile(path)).size();
    ASSERT_EQ(before, 100u);

    // Full: the append still fits a few records into the file's last block, then fails.
    const std::string filler = fillFileSystem(fs);
    for (int cycle = 0; cycle < 3; ++cycle)
        parvel::tracking::appendHistory(path, conns, clock);
    const auto duringFull = wholeRecords(ServiceUnderFault::readFile(path));
    ASSERT_GE(duringFull.size(), before);
    ASSERT_LT(duringFull.size(), before + 100);
    // What was kept is the start of one append, in order.
    for (std::size_t i = before; i < duringFull.size(); ++i)
        EXPECT_EQ(duringFull[i][5], std::to_string(i - before + 1));
    ::testing::Test::RecordProperty("records_kept_while_full", static_cast<int>(duringFull.size() - before));

    std::filesystem::remove(filler);
    parvel::tracking::appendHistory(path, conns, clock);
    const auto after = wholeRecords(ServiceUnderFault::readFile(path));
    ASSERT_EQ(after.size(), duringFull.size() + 100);
    EXPECT_EQ(after[duringFull.size()][5], "1");
    EXPECT_EQ(after.back()[5], "100");
    EXPECT_EQ(after.back()[1], "app, with a comma.exe");
}

TEST(HistoryFaults, ATornRecordLeftByAnEarlierRunIsCutOffBeforeTheNextAppend) {
    TempDir tmp;
    const auto conns = numberedConns(2);
    const parvel::Clock clock = fixedWallClock();
    parvel::tracking::appendHistory(tmp.str() + "/reference.csv", conns, clock);
    const std::string appended = tmp.read("reference.csv");
    const std::string whole = appended; // two whole records from before

    struct Case {
        const char *what;
        std::string before;
        std::string after;
    };
    const std::string longTail(70 * 1024, 'x');
    const Case cases[] = {
        {"no file yet", "", appended},
        {"whole records", whole, whole + appended},
        {"a torn last record", whole + "2025-03-01T13:05:09Z,app.e", whole + appended},
        {"a torn quoted field", whole + "2025-03-01T13:05:09Z,\"app, wi", whole + appended},
        {"nothing but a torn record", "2025-03-01T1", appended},
        // Too long to be a torn record of ours: kept, and our records start on a line of their own.
        {"a long tail without a line feed", whole + longTail, whole + longTail + "\n" + appended},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp.str() + "/history.csv";
        std::filesystem::remove(path);
        if (!c.before.empty())
            tmp.write("history.csv", c.before);
        parvel::tracking::appendHistory(path, conns, clock);
        EXPECT_EQ(tmp.read("history.csv"), c.after);
    }
}

// ------------------------------------------------------------------------------------------
// The real service.

// Connections to 60 numbered peers, some 6 KB of history per cycle.
std::string manyConnections() {
    std::string out = "[";
    for (int i = 1; i <= 60; ++i)
        out += R"({"LocalAddress":"10.0.0.5","LocalPort":)" + std::to_string(50000 + i) +
               R"(,"RemoteAddress":"198.51.100.)" + std::to_string(i) +
               R"(","RemotePort":443,"State":"Established","OwningProcess":812},)";
    out.back() = ']';
    return out;
}
const std::string kProcesses = R"([{"Id":812,"ProcessName":"app","Path":null}])";
const std::string kAdapters = R"({"Name":"Ethernet","ReceivedBytes":1000,"SentBytes":500})";

// The seen count of the first connection: it grows by one each cycle.
std::int64_t cycleCount(const json &snap) {
    const json &c = snap["connections"];
    return c.is_array() && !c.empty() ? c[0]["seen_count"].get<std::int64_t>() : 0;
}

json afterCycles(const ServiceUnderFault &svc, int cycles) {
    const std::int64_t from = cycleCount(svc.getJson("/api/snapshot"));
    return svc.snapshotWhen([&](const json &s) { return cycleCount(s) >= from + cycles; });
}

// Waits until the history holds at least this many records; the records then.
std::vector<CSVRecord> historyWith(const ServiceUnderFault &svc, std::size_t records) {
    std::vector<CSVRecord> out;
    for (int i = 0; i < 300; ++i) {
        const auto parsed =
            parvel::capture::readCSV(ServiceUnderFault::readFile(svc.dataDir() + "/history.csv"));
        if (parsed && parsed->size() >= records)
            return wholeRecords(ServiceUnderFault::readFile(svc.dataDir() + "/history.csv"));
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the history never reached " << records << " records";
    return out;
}

TEST(FileFaultsService, HistoryNotWritableThenOnAFullFileSystemThenFreeAgain) {
    ServiceUnderFault svc;
    SmallTmpfs tmpfs(svc.programData(), 1024 * 1024);
    if (!tmpfs.mounted())
        GTEST_SKIP() << tmpfs.error();
    svc.answer("ps-tcp.out", manyConnections());
    svc.answer("ps-proc.out", kProcesses);
    svc.answer("ps-adapter.out", kAdapters);
    // Root writes any file whatever its mode; without this one capability the mode counts.
    ASSERT_TRUE(svc.start({kFaultyTools}, {},
                          {"/usr/bin/setpriv", "--inh-caps=-dac_override", "--bounding-set=-dac_override"}));
    const std::string history = svc.dataDir() + "/history.csv";
    std::size_t records = historyWith(svc, 120).size();

    {
        SCOPED_TRACE("history.csv not writable");
        std::filesystem::permissions(history, std::filesystem::perms(0444));
        afterCycles(svc, 1); // a cycle that may have begun before the change
        const std::size_t frozen = wholeRecords(ServiceUnderFault::readFile(history)).size();
        const json snap = afterCycles(svc, 2);
        EXPECT_EQ(snap["total_connections"], 60);
        EXPECT_EQ(wholeRecords(ServiceUnderFault::readFile(history)).size(), frozen);
        std::filesystem::permissions(history, std::filesystem::perms(0644));
        records = historyWith(svc, frozen + 120).size();
    }
    {
        SCOPED_TRACE("a full file system");
        const std::string filler = fillFileSystem(svc.programData());
        afterCycles(svc, 3);
        const std::size_t full = wholeRecords(ServiceUnderFault::readFile(history)).size();
        EXPECT_GE(full, records);
        EXPECT_EQ(dashboardGet("/api/health").status, 200);
        svc.getJson("/api/debug");
        ::testing::Test::RecordProperty("records_kept_while_full", static_cast<int>(full - records));

        std::filesystem::remove(filler);
        const auto resumed = historyWith(svc, full + 120);
        ASSERT_GE(resumed.size(), full + 120);
        for (const auto &record : resumed) {
            EXPECT_EQ(record[1], "app.exe");
            EXPECT_EQ(record[2], "812");
            EXPECT_EQ(record[6], "Established");
        }
    }
    EXPECT_TRUE(svc.process->running());
}

TEST(FileFaultsService, DataDirectoryNotCreatableThenCreatedBySomeoneElse) {
    ServiceUnderFault svc;
    svc.tmp.write("ProgramData", "a file where the ProgramData folder would be");
    svc.answer("ps-tcp.out", manyConnections());
    svc.answer("ps-proc.out", kProcesses);
    svc.answer("ps-adapter.out", kAdapters);
    ASSERT_TRUE(svc.start({kFaultyTools}));

    const json debug = svc.getJson("/api/debug");
    EXPECT_EQ(debug["data_dir"], svc.dataDir());
    EXPECT_EQ(debug["log_file"], svc.dataDir() + "/parvel.log");
    json snap = svc.snapshotWhen([](const json &s) { return s["total_connections"] == 60; });
    afterCycles(svc, 1);
    EXPECT_FALSE(std::filesystem::exists(svc.dataDir()));
    // The log went to standard error.
    EXPECT_NE(svc.tmp.read("stdout.txt").find(" Parvel Vantorel 1.0.14 starting\n"), std::string::npos);

    // The history starts once the folder exists; the log stays where it was.
    std::filesystem::remove(svc.programData());
    std::filesystem::create_directories(svc.dataDir());
    historyWith(svc, 120);
    EXPECT_FALSE(std::filesystem::exists(svc.dataDir() + "/parvel.log"));
    EXPECT_TRUE(svc.process->running());
}

TEST(FileFaultsService, LogFileRemovedWhileRunningIsCreatedAgain) {
    ServiceUnderFault svc;
    // No Get-NetTCPConnection answer: every cycle logs its fallback.
    svc.answer("ps-proc.out", kProcesses);
    svc.answer("ps-adapter.out", kAdapters);
    svc.answer("netstat-tcp.out", "  TCP    10.0.0.5:50200   192.0.2.44:8443   ESTABLISHED   812\r\n");
    ASSERT_TRUE(svc.start({kFaultyTools}));
    const std::string log = svc.dataDir() + "/parvel.log";
    svc.logWhen(" Get-NetTCPConnection fallback: exit status 1\n");

    std::filesystem::remove(log);
    const std::string again = svc.logWhen(" Get-NetTCPConnection fallback: exit status 1\n");
    EXPECT_EQ(again.find(" starting\n"), std::string::npos) << "a new file, not the old one";
    const json snap = svc.snapshotWhen([](const json &s) { return s["total_connections"] == 1; });
    EXPECT_EQ(snap["capture"]["method"], "netstat -ano fallback");
    // Standard output had every line all along.
    EXPECT_GE(countOf(svc.tmp.read("stdout.txt"), " Get-NetTCPConnection fallback: exit status 1\n"), 2);
    EXPECT_TRUE(svc.process->running());
}

} // namespace
