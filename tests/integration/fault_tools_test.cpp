// The real service with tools that misbehave: odd output, output without end, a crash, a hang.
// The fixture tools of tests/fixtures/faulty answer from files the test rewrites between cycles,
// so one running service meets one fault after another.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "capture/csv_reader.h"
#include "support/service_under_fault.h"

using namespace parvel::test;
using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;

namespace {

const std::string kFaultyTools = std::string(PARVEL_SOURCE_DIR) + "/tests/fixtures/faulty";
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

const std::string kTCP =
    R"([{"Protocol":"TCP","LocalAddress":"10.0.0.5","LocalPort":50123,"RemoteAddress":"203.0.113.7","RemotePort":443,"State":"Established","OwningProcess":812},)"
    R"({"Protocol":"TCP","LocalAddress":"10.0.0.5","LocalPort":50124,"RemoteAddress":"198.51.100.9","RemotePort":80,"State":"Established","OwningProcess":900}])";
const std::string kProcesses =
    R"([{"Id":812,"ProcessName":"app","Path":null},{"Id":900,"ProcessName":"dns","Path":null}])";
const std::string kAdapters = R"({"Name":"Ethernet","ReceivedBytes":1000,"SentBytes":500})";

// A netstat answer whose one connection tells which phase produced it.
std::string netstatTo(const std::string &remote) {
    return "\r\nActive Connections\r\n\r\n"
           "  Proto  Local Address    Foreign Address    State          PID\r\n"
           "  TCP    10.0.0.5:50200   " +
           remote + "   ESTABLISHED    812\r\n";
}

bool hasRemote(const json &snap, const std::string &remote) {
    return !connectionTo(snap, remote).is_null();
}

// Every body the service gives for its data must parse: the debug object, and the export as CSV.
void expectValidBodies(const ServiceUnderFault &svc) {
    const json debug = svc.getJson("/api/debug");
    EXPECT_TRUE(debug["snapshot"].is_object());
    const RawResponse csv = dashboardGet("/api/export.csv");
    EXPECT_EQ(csv.status, 200);
    const auto rows = parvel::capture::readCSV(csv.body);
    ASSERT_TRUE(rows) << rows.error();
    for (const auto &row : *rows)
        EXPECT_EQ(row.size(), (*rows)[0].size());
}

TEST(ToolFaultsService, OddOutputAndACrashingCmdKeepTheServicePublishing) {
    ServiceUnderFault svc;
    svc.answer("ps-tcp.out", kTCP);
    svc.answer("ps-proc.out", kProcesses);
    svc.answer("ps-adapter.out", kAdapters);
    svc.answer("netstat-e.out", "Bytes   3000 / 4000\r\n");
    // Names as the fallback prints them: bytes that are no UTF-8, and a NUL byte.
    svc.answer("tasklist.out", "\"bad\xFFname\xC3.exe\",\"812\",\"Console\",\"1\",\"1 K\"\r\n"
                               "\"nul\0name.exe\",\"900\",\"Console\",\"1\",\"1 K\"\r\n"s);
    ASSERT_TRUE(svc.start({kFaultyTools}));

    json snap = svc.snapshotWhen([](const json &s) { return s["total_connections"] == 2; });
    EXPECT_EQ(snap["capture"]["method"], "PowerShell Get-NetTCPConnection");
    const std::int64_t seenAtStart = connectionTo(snap, "203.0.113.7:443")["seen_count"].get<std::int64_t>();

    {
        SCOPED_TRACE(
            "numbers beyond 64 bits; a process list that cannot be read, so names from the fallback");
        svc.answer(
            "ps-tcp.out",
            R"([{"LocalAddress":"10.0.0.5","LocalPort":1e30,"RemoteAddress":"203.0.113.7","RemotePort":18446744073709551616,"State":"Established","OwningProcess":812},)"
            R"({"LocalAddress":"10.0.0.5","LocalPort":1,"RemoteAddress":"198.51.100.9","RemotePort":-99999999999999999999,"State":1e300,"OwningProcess":900},)"
            R"({"LocalAddress":"10.0.0.5","LocalPort":2,"RemoteAddress":"192.0.2.10","RemotePort":443,"State":"Established","OwningProcess":99999999999999999999}])");
        svc.answer("ps-proc.out",
                   R"([{"Id":812,"ProcessName":"app"},{"Id":18446744073709551616,"ProcessName":"huge"}])");
        svc.answer("ps-adapter.out",
                   R"({"Name":"Ethernet","ReceivedBytes":1e30,"SentBytes":99999999999999999999999})");
        snap = svc.snapshotWhen([](const json &s) {
            return s["total_connections"] == 3 && s["traffic"]["total_downloaded"] == kMax64;
        });
        EXPECT_EQ(snap["capture"]["process_map_method"], "tasklist fallback");
        ASSERT_EQ(snap["connections"].size(), 3u);
        // Sorted by name bytes: "PID ..." before "bad..." before "nul...".
        const json &huge = snap["connections"][0];
        EXPECT_EQ(huge["pid"].get<std::int64_t>(), kMax64);
        EXPECT_EQ(huge["program"], "PID 9223372036854775807");
        const json &bad = snap["connections"][1];
        EXPECT_EQ(bad["program"], "bad\xEF\xBF\xBDname\xEF\xBF\xBD.exe"); // U+FFFD for each stray byte
        EXPECT_EQ(bad["remote_port"], "9223372036854775807");
        EXPECT_EQ(bad["local"], "10.0.0.5:9223372036854775807");
        const json &nul = snap["connections"][2];
        EXPECT_EQ(nul["program"], std::string("nul\0name.exe", 12));
        EXPECT_EQ(nul["remote_port"], "-9223372036854775808");
        EXPECT_EQ(nul["state"], "1e+300");
        EXPECT_EQ(snap["traffic"]["total_uploaded"].get<std::int64_t>(), kMax64);
        EXPECT_GE(snap["traffic"]["download_bps"].get<std::int64_t>(), 0);
        expectValidBodies(svc);
        // The history keeps the bytes as the tools gave them, in whole records. The cycle appends
        // just after it publishes.
        std::vector<parvel::capture::CSVRecord> history;
        for (int i = 0; i < 100; ++i) {
            const auto records =
                parvel::capture::readCSV(ServiceUnderFault::readFile(svc.dataDir() + "/history.csv"));
            ASSERT_TRUE(records) << records.error();
            history = *records;
            if (!history.empty() && history.back()[1] == "nul\0name.exe"s)
                break;
            std::this_thread::sleep_for(100ms);
        }
        for (const auto &record : history)
            ASSERT_EQ(record.size(), 10u);
        ASSERT_FALSE(history.empty());
        EXPECT_EQ(history.back()[1], "nul\0name.exe"s);
        EXPECT_EQ(history.back()[5], std::to_string(kMin64));
    }
    svc.answer("ps-proc.out", kProcesses);
    svc.answer("ps-adapter.out", kAdapters);

    struct Undecodable {
        const char *what;
        std::string output;
        std::string logged; // the start of the fallback line's error text
    };
    // Some 50 MB of well-formed rows: a tool gone wild, not a machine with 300,000 connections.
    std::string flood = "[";
    const std::string row =
        R"({"Protocol":"TCP","LocalAddress":"10.0.0.5","LocalPort":50123,"RemoteAddress":"203.0.113.7","RemotePort":443,"State":"Established","OwningProcess":812},)";
    while (flood.size() < 50'000'000)
        flood += row;
    flood.back() = ']';
    const Undecodable cases[] = {
        {"binary garbage with NUL bytes", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0", 20),
         "json: "},
        {"a truncated array", kTCP.substr(0, kTCP.size() * 3 / 5), "json: "},
        {"50 MB of output", flood, "output exceeds 16 MiB"},
    };
    int phase = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string remote = "192.0.2." + std::to_string(44 + phase++) + ":8443";
        svc.answer("netstat-tcp.out", netstatTo(remote));
        svc.answer("ps-tcp.out", c.output);
        snap = svc.snapshotWhen([&](const json &s) { return hasRemote(s, remote); });
        EXPECT_EQ(snap["capture"]["method"], "netstat -ano fallback");
        EXPECT_EQ(snap["capture"]["last_error"], "");
        EXPECT_EQ(snap["capture"]["process_map_method"], "PowerShell Get-Process");
        EXPECT_EQ(snap["total_connections"], 1);
        svc.logWhen(" Get-NetTCPConnection fallback: " + c.logged);
        expectValidBodies(svc);
    }
    const long peakKiB = svc.statusKiB("VmHWM");
    ::testing::Test::RecordProperty("service_peak_rss_kib", static_cast<int>(peakKiB));
#if !defined(__SANITIZE_ADDRESS__)
    // Holding the whole flood, let alone decoding it, would take several hundred MiB.
    EXPECT_LT(peakKiB, 128 * 1024) << "peak resident memory of the service";
#endif

    {
        SCOPED_TRACE("PowerShell fails and cmd dies of SIGSEGV");
        svc.forget("ps-tcp.out");
        svc.forget("ps-proc.out");
        svc.forget("ps-adapter.out");
        for (const char *kind : {"netstat-tcp", "tasklist", "netstat-e"})
            svc.answer(std::string(kind) + ".how", "segv");
        snap = svc.snapshotWhen([](const json &s) {
            return s["capture"]["last_error"] == "killed by signal 11" && s["connections"].is_null() &&
                   s["traffic"]["mode"] == "interface counters unavailable";
        });
        EXPECT_EQ(snap["capture"]["method"], "netstat -ano fallback");
        EXPECT_EQ(snap["capture"]["raw_rows"], 0);
        EXPECT_EQ(snap["total_connections"], 0);
        svc.logWhen(" collector: killed by signal 11\n");
        expectValidBodies(svc);
    }

    // Once the tools behave again, the same connections continue their counts.
    for (const char *kind : {"netstat-tcp", "tasklist", "netstat-e"})
        svc.forget(std::string(kind) + ".how");
    svc.answer("ps-tcp.out", kTCP);
    svc.answer("ps-proc.out", kProcesses);
    svc.answer("ps-adapter.out", kAdapters);
    snap = svc.snapshotWhen([](const json &s) {
        return s["capture"]["method"] == "PowerShell Get-NetTCPConnection" && s["total_connections"] == 2;
    });
    EXPECT_EQ(snap["capture"]["last_error"], "");
    EXPECT_EQ(snap["capture"]["process_map_method"], "PowerShell Get-Process");
    EXPECT_GT(connectionTo(snap, "203.0.113.7:443")["seen_count"].get<std::int64_t>(), seenAtStart);
    EXPECT_TRUE(svc.process->running());
}

// The capture waits for the tool up to its 15 s limit, so this test takes some 20 s.
TEST(ToolFaultsService, AHangingPowerShellIsEndedAtTheLimitAndTheCycleGoesOn) {
    ServiceUnderFault svc;
    svc.answer("ps-tcp.out", kTCP);
    svc.answer("ps-tcp.how", "hang-once");
    svc.answer("ps-proc.out", kProcesses);
    svc.answer("ps-adapter.out", kAdapters);
    svc.answer("netstat-tcp.out", netstatTo("192.0.2.44:8443"));
    ASSERT_TRUE(svc.start({kFaultyTools}));

    // The hanging tool notes its own PID and that of a child that holds its output open.
    const std::string pidsFile = svc.answersDir() + "/ps-tcp.pids";
    std::string pids;
    for (int i = 0; i < 200 && pids.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        pids = ServiceUnderFault::readFile(pidsFile);
    }
    ASSERT_FALSE(pids.empty()) << "the query never reached the tool";
    const auto hangStart = std::chrono::steady_clock::now();
    long toolPid = 0, childPid = 0;
    std::istringstream(pids) >> toolPid >> childPid;
    ASSERT_GT(childPid, 0) << pids;

    // Meanwhile the service answers at once and has nothing to show yet.
    auto slowest = 0ms;
    json snap;
    while (!processGone(toolPid) && std::chrono::steady_clock::now() - hangStart < 30s) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(dashboardGet("/api/health").status, 200);
        snap = svc.getJson("/api/snapshot");
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - asked));
        std::this_thread::sleep_for(200ms);
    }
    const auto gaveUpAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hangStart);
    EXPECT_TRUE(processGone(toolPid));
    EXPECT_GE(gaveUpAfter, 14s);
    EXPECT_LT(gaveUpAfter, 25s);
    EXPECT_LT(slowest, 2s) << "health and snapshot while the collector waits";
    EXPECT_TRUE(snap["connections"].is_null());

    // The cycle goes on with the fallback, and the child of the tool went with it.
    snap = svc.snapshotWhen([](const json &s) { return hasRemote(s, "192.0.2.44:8443"); });
    EXPECT_EQ(snap["capture"]["method"], "netstat -ano fallback");
    EXPECT_TRUE(processGone(childPid));
    svc.logWhen(" Get-NetTCPConnection fallback: timed out after 15s\n");

    // The tool hangs only once: the next cycle is back on PowerShell.
    snap = svc.snapshotWhen([](const json &s) {
        return s["capture"]["method"] == "PowerShell Get-NetTCPConnection" && s["total_connections"] == 2;
    });
    ::testing::Test::RecordProperty("gave_up_after_ms", static_cast<int>(gaveUpAfter.count()));
    ::testing::Test::RecordProperty("slowest_answer_ms", static_cast<int>(slowest.count()));
}

} // namespace
