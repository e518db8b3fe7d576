/*
 * Checks how snapshotOf turns a hand-built LiveState into a Snapshot, and how SnapshotEncoder
 * serves the encoded body of one. Connections are published as shared, immutable lists. A fixed
 * wall clock keeps the Now text stable, so two encodings of the same state can be compared byte
 * for byte. The snapshot tests cover the state before any cycle, program and country summaries,
 * the cap on alerts and independence from later publications. The encoder tests check that its
 * cached, piece-wise body always equals a fresh encoding, that failures give an empty body, that
 * prepare works only while requests keep coming, and that concurrent readers get whole bodies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "service/json.h"
#include "tracking/snapshot.h"

using namespace parvel;
using namespace parvel::tracking;

namespace {

// Only program, remote IP, PID and country are set; every other field keeps its default, and the
// encoder tests override fields where they need odd values.
Conn conn(std::string program, std::string ip, std::int64_t pid, std::string country) {
    Conn c;
    c.Program = std::move(program);
    c.RemoteIP = std::move(ip);
    c.PID = pid;
    c.Country = std::move(country);
    return c;
}

// Only the wall clock is pinned, so the Now text is the same on every call; the monotonic clock is
// set separately where a test needs it.
Clock fixedClock() {
    Clock clock;
    clock.wall = [] { return WallTime(std::chrono::seconds(1740834309)); };
    return clock;
}

// snapshotOf asks for the GeoIP flag through a callable, so the flag is wrapped in a lambda; the
// default is on.
Snapshot take(const LiveState &state, bool geoOn = true) {
    return snapshotOf(state, [geoOn] { return geoOn; }, fixedClock());
}

// Summaries are looked up by name where a test does not rely on their position.
const ProgramSummary &program(const Snapshot &s, const std::string &name) {
    auto it = std::find_if(s.Programs.begin(), s.Programs.end(), [&](auto &p) { return p.Program == name; });
    EXPECT_NE(it, s.Programs.end()) << name;
    return *it;
}

TEST(Snapshot, BeforeTheFirstCycle) {
    LiveState state;
    // With nothing published, connections and alerts stay absent, counts are zero and the capture
    // mode is empty; only the name, the clock text and the GeoIP wording are filled in, and the
    // wording follows the flag.
    const Snapshot s = take(state, false);
    EXPECT_FALSE(s.Connections.has_value());
    EXPECT_FALSE(s.Alerts.has_value());
    EXPECT_TRUE(s.Programs.empty());
    EXPECT_TRUE(s.Countries.empty());
    EXPECT_EQ(s.TotalConnections, 0);
    EXPECT_EQ(s.UniqueRemoteIPs, 0);
    EXPECT_EQ(s.UniquePrograms, 0);
    EXPECT_EQ(s.CaptureMode, "");
    EXPECT_EQ(s.GeoMode, "offline estimated GeoIP");
    EXPECT_FALSE(s.Now.empty());
    EXPECT_EQ(s.Name, "Parvel");
    EXPECT_EQ(take(state, true).GeoMode, "external GeoIP enabled");

    // A cycle that published an empty list still gives null connections, not [].
    state.liveConns = std::make_shared<const std::vector<Conn>>();
    const auto body = service::encodeSnapshot(take(state));
    ASSERT_TRUE(body);
    // The encoded keys appear in this order, with empty summary lists written as [] and absent
    // lists as null.
    EXPECT_NE(body->find(R"("connections":null,"programs":[],"countries":[],"alerts":null)"), std::string::npos);
}

TEST(Snapshot, ProgramAndCountrySummaries) {
    LiveState state;
    // Six connections over four distinct remote IPs and three programs: app.exe has three
    // connections to two IPs from PIDs 4321 and 17, and idle.exe has only PID 0.
    state.liveConns = std::make_shared<const std::vector<Conn>>(std::vector<Conn>{
        conn("app.exe", "203.0.113.7", 4321, "Norway"),
        conn("app.exe", "203.0.113.7", 17, "Norway"),
        conn("app.exe", "198.51.100.1", 4321, ""),
        conn("idle.exe", "198.51.100.1", 0, "Unknown"),
        conn("idle.exe", "198.51.100.2", 0, "Sweden"),
        conn("one.exe", "192.0.2.1", 9, "Sweden"),
    });
    state.liveCapture.Method = "PowerShell Get-NetTCPConnection";
    const Snapshot s = take(state);

    EXPECT_EQ(s.TotalConnections, 6);
    EXPECT_EQ(s.UniqueRemoteIPs, 4);
    EXPECT_EQ(s.UniquePrograms, 3);
    EXPECT_EQ(s.CaptureMode, "PowerShell Get-NetTCPConnection");
    ASSERT_TRUE(s.Connections);
    EXPECT_EQ(s.Connections->at(2).RemoteIP, "198.51.100.1"); // published order kept

    // Largest count first.
    ASSERT_EQ(s.Programs.size(), 3u);
    EXPECT_EQ(s.Programs[0].Program, "app.exe");
    EXPECT_EQ(s.Programs[0].Count, 3);
    EXPECT_EQ(s.Programs[0].UniqueIPs, 2);
    // PIDs are listed once each in ascending order, so 4321 twice and 17 give {17, 4321}.
    EXPECT_EQ(s.Programs[0].PIDs, (std::vector<std::int64_t>{17, 4321}));
    EXPECT_EQ(program(s, "idle.exe").PIDs, std::vector<std::int64_t>{}); // PID 0 only: []
    EXPECT_EQ(program(s, "idle.exe").UniqueIPs, 2);
    EXPECT_EQ(s.Programs[2].Program, "one.exe");

    // Empty country and "Unknown" share one entry.
    ASSERT_EQ(s.Countries.size(), 3u);
    auto unknown = std::find_if(s.Countries.begin(), s.Countries.end(), [](auto &c) { return c.Country == "Unknown"; });
    ASSERT_NE(unknown, s.Countries.end());
    EXPECT_EQ(unknown->Count, 2);
    EXPECT_EQ(unknown->UniqueIPs, 1);
    auto norway = std::find_if(s.Countries.begin(), s.Countries.end(), [](auto &c) { return c.Country == "Norway"; });
    ASSERT_NE(norway, s.Countries.end());
    EXPECT_EQ(norway->Count, 2);
    EXPECT_EQ(norway->UniqueIPs, 1);
    auto sweden = std::find_if(s.Countries.begin(), s.Countries.end(), [](auto &c) { return c.Country == "Sweden"; });
    ASSERT_NE(sweden, s.Countries.end());
    EXPECT_EQ(sweden->Count, 2);
    EXPECT_EQ(sweden->UniqueIPs, 2);
}

TEST(Snapshot, NewestTwentyFiveAlerts) {
    // With no alerts the list is null; with 30, the snapshot holds the first 25 of the live list,
    // alert 0 to alert 24, so the front of the live list counts as newest.
    for (std::size_t total : {0u, 3u, 30u}) {
        LiveState state;
        for (std::size_t i = 0; i < total; ++i)
            state.liveAlerts.push_back({"info", "Ny ekstern IP", "alert " + std::to_string(i), "t"});
        const Snapshot s = take(state);
        if (total == 0) {
            EXPECT_FALSE(s.Alerts.has_value());
            continue;
        }
        ASSERT_TRUE(s.Alerts);
        ASSERT_EQ(s.Alerts->size(), std::min<std::size_t>(total, 25));
        EXPECT_EQ(s.Alerts->front().Detail, "alert 0");
        EXPECT_EQ(s.Alerts->back().Detail, "alert " + std::to_string(s.Alerts->size() - 1));
        EXPECT_EQ(state.liveAlerts.size(), total); // the live list is left alone
    }
}

TEST(Snapshot, CopiesAreIndependentOfLaterPublications) {
    LiveState state;
    state.liveConns = std::make_shared<const std::vector<Conn>>(std::vector<Conn>{conn("a.exe", "192.0.2.1", 1, "X")});
    state.liveTraffic.DownloadBps = 5;
    // Replacing the list and changing the traffic after the first snapshot leaves that snapshot
    // with a.exe and 5, while a new snapshot sees b.exe.
    const Snapshot first = take(state);
    state.liveConns = std::make_shared<const std::vector<Conn>>(std::vector<Conn>{conn("b.exe", "192.0.2.2", 2, "Y")});
    state.liveTraffic.DownloadBps = 9;
    EXPECT_EQ(first.Connections->at(0).Program, "a.exe");
    EXPECT_EQ(first.Traffic.DownloadBps, 5);
    EXPECT_EQ(take(state).Connections->at(0).Program, "b.exe");
}

// The shared encoder must give exactly the bytes of encoding a fresh snapshot, whatever the state,
// and must notice each new publication (a new list, or the same records in a new list).
TEST(SnapshotEncoder, SameBytesAsEncodingAFreshSnapshot) {
    LiveState state;
    SnapshotEncoder encoder;
    const auto fresh = [&] {
        auto body = service::encodeSnapshot(take(state));
        return body ? *body : std::string();
    };
    // The encoder hands back the body in pieces; joined, they must match the fresh encoding
    // exactly.
    const auto shared = [&] { return service::joinPieces(encoder.body(state, [] { return true; }, fixedClock())); };

    EXPECT_EQ(shared(), fresh()); // nothing published yet
    ASSERT_NE(fresh().find(R"("connections":null)"), std::string::npos);

    state.liveConns = std::make_shared<const std::vector<Conn>>();
    EXPECT_EQ(shared(), fresh()); // an empty list is still null

    // The program name needs escaping, the Org holds an invalid UTF-8 byte and a control
    // character, and the longitude is a tiny negative number, so escaping and number text are
    // compared as well.
    Conn odd = conn("<b>\"x\"</b>.exe", "2001:db8::1", 77, "Norway");
    odd.Org = std::string("bad \xff utf-8 \x01");
    odd.Lat = 59.91;
    odd.Lon = -0.000001;
    state.liveConns = std::make_shared<const std::vector<Conn>>(std::vector<Conn>{
        conn("app.exe", "203.0.113.7", 4321, "Norway"), odd, conn("app.exe", "198.51.100.1", 4321, ""),
        conn("idle.exe", "198.51.100.1", 0, "Sweden"), conn("one.exe", "192.0.2.1", 9, "Sweden")});
    // Thirty alerts go past the cap of 25, so the cut is part of the comparison.
    for (int i = 0; i < 30; ++i)
        state.liveAlerts.push_back({"warn", "Ny ekstern IP", "alert " + std::to_string(i), "t"});
    state.liveTraffic.DownloadBps = 1234.5;
    state.liveCapture.Method = "netstat -ano fallback";
    const std::string first = shared();
    EXPECT_EQ(first, fresh());
    EXPECT_EQ(shared(), first); // served from the cache the second time

    // Alerts, traffic and capture status change between publications of the list; they are
    // never cached.
    state.liveAlerts.insert(state.liveAlerts.begin(), {"high", "Ny ekstern IP", "newest", "t"});
    state.liveTraffic.UploadBps = 99;
    EXPECT_EQ(shared(), fresh());
    EXPECT_NE(shared(), first);

    // The same records published again in a new list, then a different list.
    state.liveConns = std::make_shared<const std::vector<Conn>>(*state.liveConns);
    EXPECT_EQ(shared(), fresh());
    state.liveConns =
        std::make_shared<const std::vector<Conn>>(std::vector<Conn>{conn("b.exe", "192.0.2.2", 2, "Y")});
    EXPECT_EQ(shared(), fresh());
    // The new list's text replaces the old one in the body.
    EXPECT_NE(shared().find(R"("program":"b.exe")"), std::string::npos);
}

TEST(SnapshotEncoder, UnencodableSnapshotsGiveAnEmptyBody) {
    SnapshotEncoder encoder;
    const auto body = [&](const LiveState &state) {
        return service::joinPieces(encoder.body(state, [] { return false; }, fixedClock()));
    };

    LiveState badConn;
    Conn c = conn("a.exe", "192.0.2.1", 1, "X");
    // A NaN latitude cannot be encoded, so the whole body comes back empty rather than partial.
    c.Lat = std::nan("");
    badConn.liveConns = std::make_shared<const std::vector<Conn>>(std::vector<Conn>{c});
    EXPECT_EQ(body(badConn), "");
    EXPECT_EQ(body(badConn), ""); // the cached failure too

    // A good list after the bad one is served again.
    badConn.liveConns =
        std::make_shared<const std::vector<Conn>>(std::vector<Conn>{conn("a.exe", "192.0.2.1", 1, "X")});
    EXPECT_NE(body(badConn), "");
    // c still has the NaN latitude and now also an infinite longitude, so a bad list after a good
    // one fails again.
    c.Lon = INFINITY;
    badConn.liveConns = std::make_shared<const std::vector<Conn>>(std::vector<Conn>{c});
    EXPECT_EQ(body(badConn), "");
}

TEST(SnapshotEncoder, PreparesTheNextListOnlyWhileSomeoneReads) {
    LiveState state;
    SnapshotEncoder encoder;
    MonoTime now{std::chrono::hours(1)};
    Clock clock = fixedClock();
    clock.mono = [&now] { return now; };
    const auto list = [](const std::string &program) {
        return std::make_shared<const std::vector<Conn>>(
            std::vector<Conn>{conn(program, "203.0.113.7", 1, "Norway"), conn(program, "192.0.2.1", 2, "")});
    };
    const auto fresh = [&] { return *service::encodeSnapshot(snapshotOf(state, [] { return true; }, clock)); };
    const auto body = [&] { return encoder.body(state, [] { return true; }, clock); };

    const ConnList a = list("a.exe");
    state.liveConns = a;
    EXPECT_FALSE(encoder.prepare(list("b.exe"), now)) << "no one has asked for a body yet";

    const auto firstA = body();
    // The body has three pieces; the middle one carries the list's text, which repeats while the
    // list stays and follows whichever list a request holds.
    ASSERT_EQ(firstA.size(), 3u);
    EXPECT_EQ(service::joinPieces(firstA), fresh());

    // Ten seconds after the last request is still within the watch, so prepare builds b's text
    // once and reports false when asked again.
    now += std::chrono::seconds(10);
    const ConnList b = list("b.exe");
    EXPECT_TRUE(encoder.prepare(b, now));
    EXPECT_FALSE(encoder.prepare(b, now)) << "made twice";
    // Until the publication, requests still get the current list, from its text made earlier.
    const auto laterA = body();
    EXPECT_EQ(laterA[1], firstA[1]);
    EXPECT_EQ(service::joinPieces(laterA), fresh());

    state.liveConns = b;
    const auto firstB = body();
    EXPECT_EQ(service::joinPieces(firstB), fresh());
    EXPECT_NE(service::joinPieces(firstB).find(R"("program":"b.exe")"), std::string::npos);
    EXPECT_EQ(body()[1], firstB[1]);
    // A request that copied the previous list just before the publication is still served from
    // that list's text.
    LiveState stale;
    stale.liveConns = a;
    EXPECT_EQ(encoder.body(stale, [] { return true; }, clock)[1], firstA[1]);

    // The last request was made at the current now, so moving kWatchedFor plus one second past it
    // ends the watch.
    now += SnapshotEncoder::kWatchedFor + std::chrono::seconds(1);
    EXPECT_FALSE(encoder.prepare(list("c.exe"), now)) << "no request for longer than the watch";
}

// Many requests share one encoder while lists are published; each body must be whole and match
// one of the published lists. Under ThreadSanitizer this also checks the cache's locking.
TEST(SnapshotEncoder, ConcurrentRequestsDuringPublications) {
    LiveState state;
    SnapshotEncoder encoder;
    std::vector<ConnList> lists;
    std::vector<std::string> expected;
    // The four lists hold 50, 100, 150 and 200 connections; their expected bodies come from this
    // encoder before any reader starts, relying on the tests above for equality with fresh
    // encodings.
    for (int n = 1; n <= 4; ++n) {
        std::vector<Conn> conns;
        for (int i = 0; i < n * 50; ++i)
            conns.push_back(conn("p" + std::to_string(n) + ".exe", "192.0.2." + std::to_string(i % 200), i, "X"));
        lists.push_back(std::make_shared<const std::vector<Conn>>(std::move(conns)));
        state.liveConns = lists.back();
        expected.push_back(service::joinPieces(encoder.body(state, [] { return true; }, fixedClock())));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                // Each body must equal one of the four whole bodies; a mix of two lists or a cut
                // text counts as bad.
                const std::string b = service::joinPieces(encoder.body(state, [] { return true; }, fixedClock()));
                if (std::find(expected.begin(), expected.end(), b) == expected.end())
                    ++bad;
            }
        });
    for (int round = 0; round < 200; ++round) {
        // The collector prepares each list's text before publishing it, while readers read.
        encoder.prepare(lists[static_cast<std::size_t>(round) % lists.size()], std::chrono::steady_clock::now());
        {
            // The list is swapped under stateMu, the lock the publishing side holds.
            std::unique_lock lock(state.stateMu);
            state.liveConns = lists[static_cast<std::size_t>(round) % lists.size()];
        }
        // The pause lets readers request bodies between publications.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
}

} // namespace
