/*
 * Unit tests for the collector cycle and the rule functions it uses. ScriptedCollector builds
 * CycleSteps whose capture, geolocation, history and clock come from its own fields, runs runCycle
 * against its LiveState and SeenConns, and reads back the published list. Both state and seen
 * persist between cycles, so tests can follow counts and alerts over several runs. The fixture
 * pins TZ to UTC so formatted stamps do not depend on the machine's zone. Table tests call
 * applyRisk, flowLevel, compactOrg and connectionKey directly.
 */
#include <gtest/gtest.h>

#include <map>

#include "tracking/collector.h"
#include "tracking/snapshot.h"

using namespace parvel;
using namespace parvel::tracking;

namespace {

// Remote is joined as ip + ":" + port with no brackets, so the IPv6 address fd00::5 on port 22
// becomes "fd00::5:22".
Conn captured(std::string program, std::int64_t pid, std::string ip, std::string port,
              std::string state = "Established", std::string local = "10.0.0.5:50000") {
    Conn c;
    c.Program = std::move(program);
    c.PID = pid;
    c.RemoteIP = std::move(ip);
    c.RemotePort = std::move(port);
    c.State = std::move(state);
    c.Local = std::move(local);
    c.Remote = c.RemoteIP + ":" + c.RemotePort;
    return c;
}

// A collector whose outside world is scripted: each cycle captures `next`, geolocation answers
// from a table, and the clock advances two seconds per cycle.
struct ScriptedCollector {
    LiveState state;
    SeenConns seen;
    // Returned unchanged on every cycle until a test replaces it; storing an unexpected value
    // scripts a failed capture.
    std::expected<std::vector<Conn>, std::string> next = std::vector<Conn>{};
    std::map<std::string, geo::Geo> geoTable;
    std::vector<std::string> captureErrors;
    std::vector<std::vector<Conn>> history;
    int trafficSamples = 0;
    // Wall-clock seconds for the next cycle; cycle() adds two after each run, so stamps from
    // consecutive cycles differ by two seconds.
    std::int64_t seconds = 1740834309;

    CycleSteps steps() {
        CycleSteps s;
        s.collectConnections = [this] { return next; };
        s.setCaptureError = [this](const std::string &e) { captureErrors.push_back(e); };
        s.updateTrafficStats = [this](SampleTime) { ++trafficSamples; };
        s.geolocate = [this](const std::string &ip) -> std::optional<geo::Geo> {
            auto it = geoTable.find(ip);
            if (it != geoTable.end())
                return it->second;
            // Any IP not in geoTable gets this one fixed answer, so every test connection has a
            // country and org unless the table overrides it.
            return geo::Geo{"Norway", "", "Oslo", "AS64500 Example", 59.9139, 10.7522, {}};
        };
        s.appendHistory = [this](const std::vector<Conn> &c) { history.push_back(c); };
        s.clock.wall = [this] { return WallTime(std::chrono::seconds(seconds)); };
        return s;
    }
    void cycle() {
        // steps() is rebuilt on each call, but its lambdas capture this, so they see changes to
        // next and seconds made between cycles.
        runCycle(state, seen, steps());
        seconds += 2;
    }
    // An absent liveConns reads as an empty list here, so a failed capture and an empty capture
    // look alike through this accessor.
    std::vector<Conn> published() const { return state.liveConns ? *state.liveConns : std::vector<Conn>{}; }
};

class Collector : public ::testing::Test {
protected:
    // setenv alone does not change the zone used by time formatting until tzset runs; TearDown
    // undoes both.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_F(Collector, FirstCycleEnrichesAlertsAndAppends) {
    ScriptedCollector col;
    col.next = std::vector<Conn>{captured("a.exe", 1, "203.0.113.7", "443"), captured("b.exe", 2, "198.51.100.2", "80"),
                                 captured("c.exe", 3, "fd00::5", "22", "TimeWait")};
    col.cycle();

    const auto conns = col.published();
    ASSERT_EQ(conns.size(), 3u);
    for (const Conn &c : conns) {
        EXPECT_EQ(c.SeenCount, 1);
        EXPECT_EQ(c.FirstSeen, "2025-03-01T13:05:09Z");
        EXPECT_EQ(c.LastSeen, c.FirstSeen);
        EXPECT_EQ(c.Country, "Norway");
        EXPECT_EQ(c.Org, "AS64500 Example");
        EXPECT_EQ(c.Lat, 59.9139);
        EXPECT_EQ(c.Risk, "normal");
        EXPECT_EQ(c.RiskScore, 10);
    }
    // Established on 443 at SeenCount 1 gives level 4, and TimeWait on 22 gives 1, matching the
    // FlowLevelRule table.
    EXPECT_EQ(conns[0].FlowLevel, 4);
    EXPECT_EQ(conns[2].FlowLevel, 1);
    // Each new key raises one alert, and the alerts follow capture order.
    ASSERT_EQ(col.state.liveAlerts.size(), 3u);
    EXPECT_EQ(col.state.liveAlerts[0].Detail, "a.exe koblet til 203.0.113.7:443");
    EXPECT_EQ(col.state.liveAlerts[1].Detail, "b.exe koblet til 198.51.100.2:80");
    EXPECT_EQ(col.state.liveAlerts[2].Detail, "c.exe koblet til fd00::5:22"); // IPv6 without brackets
    EXPECT_EQ(col.state.liveAlerts[0].Level, "info");
    EXPECT_EQ(col.state.liveAlerts[0].Title, "Ny ekstern IP");
    EXPECT_EQ(col.state.liveAlerts[0].Time, "2025-03-01T13:05:09Z");
    ASSERT_EQ(col.history.size(), 1u);
    EXPECT_EQ(col.history[0], conns);
    EXPECT_EQ(col.trafficSamples, 1);
}

TEST_F(Collector, SeenCountAndFlowLevelAcrossCycles) {
    ScriptedCollector col;
    col.next = std::vector<Conn>{captured("a.exe", 1, "203.0.113.7", "443")};
    for (int cycle = 1; cycle <= 12; ++cycle) {
        col.cycle();
        const Conn c = col.published().at(0);
        EXPECT_EQ(c.SeenCount, cycle);
        EXPECT_EQ(c.FirstSeen, "2025-03-01T13:05:09Z");
        // Level steps from 4 to 5 only once SeenCount exceeds 10: cycle 10 still gives 4, and
        // cycle 11 gives 5.
        EXPECT_EQ(c.FlowLevel, cycle <= 10 ? 4 : 5) << cycle;
    }
    EXPECT_EQ(col.state.liveAlerts.size(), 1u);

    // The connection goes away and comes back: its count goes on, and no new alert.
    col.next = std::vector<Conn>{};
    col.cycle();
    EXPECT_TRUE(col.published().empty());
    col.next = std::vector<Conn>{captured("a.exe", 1, "203.0.113.7", "443")};
    col.cycle();
    // seen keeps the key through the empty cycle, so the count resumes at 12 + 1 = 13 and no
    // second alert is raised.
    EXPECT_EQ(col.published().at(0).SeenCount, 13);
    EXPECT_EQ(col.state.liveAlerts.size(), 1u);

    // The same endpoint from a restarted program (new PID) is a new key.
    col.next = std::vector<Conn>{captured("a.exe", 99, "203.0.113.7", "443")};
    col.cycle();
    // PID is part of the key, so PID 99 starts again at SeenCount 1 and raises its own alert.
    EXPECT_EQ(col.published().at(0).SeenCount, 1);
    EXPECT_EQ(col.state.liveAlerts.size(), 2u);
}

TEST_F(Collector, LocalSocketsToOneEndpointShareAKey) {
    ScriptedCollector col;
    col.next = std::vector<Conn>{captured("a.exe", 1, "203.0.113.7", "443", "Established", "10.0.0.5:1"),
                                 captured("a.exe", 1, "203.0.113.7", "443", "Established", "10.0.0.5:2")};
    col.cycle();
    // The local address is not in the key, so both sockets bump one counter within the cycle: 1
    // then 2, and 3 then 4 in the next cycle.
    EXPECT_EQ(col.published()[0].SeenCount, 1);
    EXPECT_EQ(col.published()[1].SeenCount, 2);
    EXPECT_EQ(col.state.liveAlerts.size(), 1u);
    col.cycle();
    EXPECT_EQ(col.published()[0].SeenCount, 3);
    EXPECT_EQ(col.published()[1].SeenCount, 4);
}

TEST_F(Collector, AlertListKeepsTheNewestHundred) {
    ScriptedCollector col;
    col.next = std::vector<Conn>{captured("old.exe", 1, "192.0.2.1", "443")};
    col.cycle();
    std::vector<Conn> many;
    for (int i = 0; i < 150; ++i)
        many.push_back(captured("new.exe", 2, "198.51.100." + std::to_string(i), "443"));
    col.next = many;
    col.cycle();
    // 1 old alert plus 150 new ones is 151; only 100 remain. The batch keeps capture order (.0
    // through .99), and the older alert and .100 through .149 are dropped.
    ASSERT_EQ(col.state.liveAlerts.size(), 100u);
    EXPECT_EQ(col.state.liveAlerts.front().Detail, "new.exe koblet til 198.51.100.0:443");
    EXPECT_EQ(col.state.liveAlerts.back().Detail, "new.exe koblet til 198.51.100.99:443");

    // Later alerts go in front of the kept ones.
    col.next = std::vector<Conn>{captured("late.exe", 3, "192.0.2.9", "443")};
    col.cycle();
    ASSERT_EQ(col.state.liveAlerts.size(), 100u);
    // The single late alert takes the front, and the last kept one falls off to hold the count at
    // 100.
    EXPECT_EQ(col.state.liveAlerts[0].Detail, "late.exe koblet til 192.0.2.9:443");
    EXPECT_EQ(col.state.liveAlerts[1].Detail, "new.exe koblet til 198.51.100.0:443");
}

TEST_F(Collector, FailedCaptureLogsReportsAndPublishesNothing) {
    ScriptedCollector col;
    col.next = std::vector<Conn>{captured("a.exe", 1, "203.0.113.7", "443")};
    col.cycle();
    // On failure the error goes to setCaptureError, history still receives an empty list, traffic
    // is still sampled, and the published list is cleared while alerts are kept.
    col.next = std::unexpected(std::string("exit status 1"));
    col.cycle();
    EXPECT_EQ(col.captureErrors, std::vector<std::string>{"exit status 1"});
    EXPECT_TRUE(col.published().empty());
    EXPECT_EQ(col.state.liveAlerts.size(), 1u); // alerts stay
    ASSERT_EQ(col.history.size(), 2u);
    EXPECT_TRUE(col.history[1].empty());
    EXPECT_EQ(col.trafficSamples, 2);
    // After a failure the snapshot has no connections list at all, rather than an empty one.
    EXPECT_FALSE(snapshotOf(col.state, [] { return false; }, Clock{}).Connections.has_value());
}

TEST_F(Collector, RiskFollowsCountryThenPort) {
    struct Case {
        std::string country, port, risk;
        std::int64_t score;
    };
    // Ports 445, 3389, 23 and 21 raise a known country to elevated 70, and the match is exact, so
    // 4450 stays normal. "Unknown" or an empty country gives unknown 35 whatever the port.
    // "Estimated" and lowercase "unknown" are treated as known countries.
    const Case cases[] = {
        {"Norway", "445", "elevated", 70}, {"Norway", "3389", "elevated", 70}, {"Norway", "23", "elevated", 70},
        {"Norway", "21", "elevated", 70},  {"Norway", "4450", "normal", 10},   {"Unknown", "445", "unknown", 35},
        {"", "3389", "unknown", 35},       {"Estimated", "22", "normal", 10},  {"unknown", "443", "normal", 10},
    };
    for (const auto &c : cases) {
        Conn conn;
        conn.Country = c.country;
        conn.RemotePort = c.port;
        applyRisk(conn);
        EXPECT_EQ(conn.Risk, c.risk) << c.country << " " << c.port;
        EXPECT_EQ(conn.RiskScore, c.score) << c.country << " " << c.port;
    }
}

TEST_F(Collector, FlowLevelRule) {
    struct Case {
        std::string state, port;
        std::int64_t seen, level;
    };
    // State matching ignores case: "ESTABLISHED" and "established" both count as established. Port
    // and SeenCount still shift the level; for example, 22 at seen 10 gives 3.
    const Case cases[] = {
        {"Established", "443", 1, 4}, {"ESTABLISHED", "80", 11, 5}, {"established", "22", 10, 3},
        {"TIME_WAIT", "80", 1, 2},    {"SynSent", "22", 1, 1},      {"5", "443", 20, 3},
    };
    for (const auto &c : cases) {
        Conn conn;
        conn.State = c.state;
        conn.RemotePort = c.port;
        conn.SeenCount = c.seen;
        EXPECT_EQ(flowLevel(conn), c.level) << c.state << " " << c.port << " " << c.seen;
    }
}

TEST_F(Collector, CompactOrgChoices) {
    // The fourth field wins when it is set. Otherwise the third and second fields are joined by a
    // space, or whichever one is present is used; all empty gives "".
    EXPECT_EQ(compactOrg({"", "Viken", "", "", 0, 0, {}}), "Viken");
    EXPECT_EQ(compactOrg({"", "", "Oslo", "", 0, 0, {}}), "Oslo");
    EXPECT_EQ(compactOrg({"", "Viken", "Oslo", "", 0, 0, {}}), "Oslo Viken");
    EXPECT_EQ(compactOrg({"", "Viken", "Oslo", "AS1 Net", 0, 0, {}}), "AS1 Net");
    EXPECT_EQ(compactOrg({}), "");
}

TEST_F(Collector, ConnectionKeyForm) {
    // The key is protocol, remote IP, remote port, program and PID, joined by "|".
    EXPECT_EQ(connectionKey(captured("browser.exe", 4321, "203.0.113.7", "443")), "TCP|203.0.113.7|443|browser.exe|4321");
}

} // namespace
