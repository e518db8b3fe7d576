// Hundreds of real connections from two named programs, made by the test-host harness, through
// the whole service: the snapshot, the alerts, the CSV export and the history file, and their
// disappearance once closed. The test runs itself a second time under the harness; that inner
// run joins the harness's host namespace and does the checking.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "support/parvel_process.h"
#include "support/temp_dir.h"

using namespace parvel::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int kAlpha = 180;
constexpr int kBeta = 120;
const std::set<std::string> kPeers{"10.203.0.2", "10.203.0.3", "fd70:7276::2", "fd70:7276::3"};

std::vector<std::string> splitFields(const std::string &line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, ','))
        fields.push_back(f);
    return fields;
}

// "alpha-agent=123 beta-sync=456" from the harness.
std::map<std::string, long> holderPids() {
    std::map<std::string, long> pids;
    std::stringstream in(std::getenv("PARVEL_TESTHOST_PIDS"));
    std::string item;
    while (in >> item) {
        const auto eq = item.find('=');
        pids[item.substr(0, eq) + ".exe"] = std::stol(item.substr(eq + 1));
    }
    return pids;
}

// Established connections per program in a snapshot.
std::map<std::string, int> countsOf(const json &snap) {
    std::map<std::string, int> counts;
    if (snap["connections"].is_array())
        for (const json &c : snap["connections"])
            if (c["state"] == "Established")
                ++counts[c["program"].get<std::string>()];
    return counts;
}

json snapshotWhen(const std::function<bool(const json &)> &ready) {
    json snap;
    for (int i = 0; i < 150; ++i) {
        snap = json::parse(dashboardGet("/api/snapshot").body);
        if (ready(snap))
            break;
        std::this_thread::sleep_for(100ms);
    }
    return snap;
}

void checkInsideHarness() {
    // The test binary's own start moved it into a private namespace; go back to the harness's.
    const std::string nsPath = std::string("/run/netns/") + std::getenv("PARVEL_TESTHOST_NETNS");
    const int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << nsPath;
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    const auto pids = holderPids();
    ASSERT_EQ(pids.size(), 2u);
    const long alphaPid = pids.at("alpha-agent.exe");

    TempDir tmp;
    ChildProcess parvel(PARVEL_EXE, {}, {{"ProgramData", tmp.str()}, {"PARVEL_GEOLOOKUP", "0"}, {"PATH", testPath()}},
                        tmp.str() + "/stdout.txt");
    ASSERT_TRUE(waitForHealth());

    const json snap = snapshotWhen([](const json &s) { return s["total_connections"] == kAlpha + kBeta; });
    ASSERT_EQ(snap["total_connections"], kAlpha + kBeta) << snap["capture"].dump();
    std::set<std::string> live;
    for (const json &c : snap["connections"]) {
        const std::string program = c["program"];
        ASSERT_TRUE(pids.count(program)) << c.dump();
        EXPECT_EQ(c["pid"], pids.at(program)) << c.dump();
        EXPECT_EQ(c["state"], "Established") << c.dump();
        EXPECT_TRUE(kPeers.count(c["remote_ip"].get<std::string>())) << c.dump();
        live.insert(program + " koblet til " + c["remote_ip"].get<std::string>() + ":" +
                    c["remote_port"].get<std::string>());
    }
    EXPECT_EQ(countsOf(snap), (std::map<std::string, int>{{"alpha-agent.exe", kAlpha}, {"beta-sync.exe", kBeta}}));
    EXPECT_EQ(snap["unique_programs"], 2);
    EXPECT_EQ(snap["unique_remote_ips"], 4);
    ASSERT_EQ(snap["programs"].size(), 2u) << snap["programs"].dump();
    for (const json &p : snap["programs"]) {
        const std::string program = p["program"];
        EXPECT_EQ(p["count"], program == "alpha-agent.exe" ? kAlpha : kBeta) << p.dump();
        EXPECT_EQ(p["unique_ips"], 4) << p.dump();
        EXPECT_EQ(p["pids"], json::array({pids.at(program)})) << p.dump();
    }

    // One alert per new program and peer endpoint (the local port is no part of what is new):
    // two programs, each on all eight peer address and port pairs.
    ASSERT_TRUE(snap["alerts"].is_array());
    std::set<std::string> alerted;
    for (const json &a : snap["alerts"]) {
        EXPECT_EQ(a["title"], "Ny ekstern IP");
        alerted.insert(a["detail"].get<std::string>());
    }
    EXPECT_EQ(snap["alerts"].size(), 16u);
    EXPECT_EQ(alerted, live);

    // The export lists the same connections with their owners.
    const auto csv = dashboardGet("/api/export.csv");
    ASSERT_EQ(csv.status, 200);
    std::map<std::string, int> exported;
    std::stringstream lines(csv.body);
    std::string line;
    std::getline(lines, line); // header
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto f = splitFields(line);
        ASSERT_GE(f.size(), 5u) << line;
        ASSERT_TRUE(pids.count(f[1])) << line;
        EXPECT_EQ(f[2], std::to_string(pids.at(f[1]))) << line;
        EXPECT_TRUE(kPeers.count(f[4])) << line;
        ++exported[f[1]];
    }
    EXPECT_EQ(exported, (std::map<std::string, int>{{"alpha-agent.exe", kAlpha}, {"beta-sync.exe", kBeta}}));

    // Closing one program's connections removes them from a later cycle; the other stays.
    ASSERT_EQ(::kill(static_cast<pid_t>(alphaPid), SIGUSR1), 0);
    const json later = snapshotWhen([](const json &s) { return countsOf(s).count("alpha-agent.exe") == 0; });
    EXPECT_EQ(countsOf(later), (std::map<std::string, int>{{"beta-sync.exe", kBeta}}));

    // The history holds every cycle's rows with the owners of the time. (Closed sockets linger in
    // the kernel without an owner, so only rows naming our programs are checked.)
    std::ifstream history(tmp.str() + "/Korvalt/Parvel/history.csv");
    ASSERT_TRUE(history) << "no history file";
    std::map<std::string, int> recorded;
    while (std::getline(history, line)) {
        const auto f = splitFields(line);
        if (f.size() > 2 && pids.count(f[1])) {
            EXPECT_EQ(f[2], std::to_string(pids.at(f[1]))) << line;
            ++recorded[f[1]];
        }
    }
    EXPECT_GE(recorded["alpha-agent.exe"], kAlpha);
    EXPECT_GE(recorded["beta-sync.exe"], 2 * kBeta); // at least the first cycle and the later one
}

TEST(HarnessEndToEnd, HundredsOfConnectionsFromTwoProgramsThroughSnapshotExportAndHistory) {
    if (std::getenv("PARVEL_TESTHOST_NETNS")) {
        checkInsideHarness();
        return;
    }
    TempDir tmp;
    const std::string log = tmp.str() + "/harness.log";
    const std::string holder = std::string(PARVEL_BINARY_DIR) + "/bench/conn_holder";
    const std::string script = std::string(PARVEL_SOURCE_DIR) + "/tests/harness/testhost.sh";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string command;
    if (std::filesystem::exists(holder))
        command.append("PARVEL_HOLDER='").append(holder).append("' ");
    command.append("'").append(script).append("'");
    command.append(" -c alpha-agent=").append(std::to_string(kAlpha));
    command.append(" -c beta-sync=").append(std::to_string(kBeta));
    command.append(" -- '").append(self).append("' --gtest_filter=HarnessEndToEnd.*");
    command.append(" >'").append(log).append("' 2>&1");
    const int rc = std::system(command.c_str());
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(rc)) << output;
    if (WEXITSTATUS(rc) == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(WEXITSTATUS(rc), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

} // namespace
