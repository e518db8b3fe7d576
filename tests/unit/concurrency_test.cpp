// Snapshot readers running while the collector publishes. Under ThreadSanitizer this shows any
// access to the live state outside its lock, and any unsynchronised sharing between the request
// threads of the server, the shared snapshot encoder and the collector; in every build it checks
// that each snapshot, and each answer built from one, is one consistent moment.

#include <gtest/gtest.h>

#include <atomic>
#include <httplib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "capture/connections.h"
#include "capture/traffic.h"
#include "geo/geolocate.h"
#include "service/csv_export.h"
#include "service/json.h"
#include "capture_fixture_tools.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "tracking/collector.h"
#include "tracking/history.h"
#include "tracking/snapshot.h"

using namespace parvel;
using namespace parvel::tracking;
using nlohmann::json;

namespace {

// Every cycle publishes `n` connections of one program, n growing with the cycle, so a reader
// can tell a list that mixes two publications, or a summary of another list, from a whole one.
std::vector<Conn> publication(int cycle) {
    const int n = 1 + cycle % 50;
    std::vector<Conn> conns(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        conns[i].Protocol = "TCP";
        conns[i].Program = "p" + std::to_string(cycle) + ".exe";
        conns[i].RemoteIP = "198.51.100." + std::to_string(i);
        conns[i].RemotePort = "443";
        conns[i].State = "Established";
        conns[i].PID = cycle + 1;
    }
    return conns;
}

// Problems seen by reader threads, reported by the test's own thread.
class Problems {
public:
    void add(std::string what) {
        std::lock_guard lock(mu_);
        if (list_.size() < 20)
            list_.push_back(std::move(what));
        ++count_;
    }
    std::size_t count() const {
        std::lock_guard lock(mu_);
        return count_;
    }
    std::string text() const {
        std::lock_guard lock(mu_);
        std::string out;
        for (const auto &p : list_)
            out += p + "\n";
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> list_;
    std::size_t count_ = 0;
};

// A snapshot object as the JSON endpoints send it: its list, summaries and counters agree.
void checkSnapshotJson(const json &s, Problems &problems) {
    const json &conns = s.at("connections");
    const std::size_t n = conns.is_array() ? conns.size() : 0;
    if (!conns.is_null() && (!conns.is_array() || n == 0))
        problems.add("connections neither null nor a non-empty list: " + conns.dump().substr(0, 200));
    if (s.at("total_connections") != n)
        problems.add("total_connections " + s.at("total_connections").dump() + " with " + std::to_string(n) + " listed");
    if (n == 0) {
        if (!s.at("programs").empty())
            problems.add("programs without connections");
        return;
    }
    std::set<std::string> programs, addresses, stamps;
    for (const json &c : conns) {
        programs.insert(c.at("program").get<std::string>());
        addresses.insert(c.at("remote_ip").get<std::string>());
        stamps.insert(c.at("last_seen").get<std::string>());
    }
    std::int64_t counted = 0;
    for (const json &p : s.at("programs"))
        counted += p.at("count").get<std::int64_t>();
    if (counted != static_cast<std::int64_t>(n) || s.at("unique_programs") != programs.size() ||
        s.at("programs").size() != programs.size())
        problems.add("program summary does not match the list: " + s.at("programs").dump());
    if (s.at("unique_remote_ips") != addresses.size())
        problems.add("unique_remote_ips " + s.at("unique_remote_ips").dump() + " for " +
                     std::to_string(addresses.size()) + " addresses");
    if (stamps.size() != 1)
        problems.add("connections of one publication with " + std::to_string(stamps.size()) + " last_seen stamps");
}

// The CSV export: a header and rows of 15 fields, all from one publication (one program).
void checkExport(const std::string &body, Problems &problems) {
    std::istringstream in(body);
    std::string line;
    std::set<std::string> programs;
    int rows = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream fs(line);
        std::string f;
        while (std::getline(fs, f, ','))
            fields.push_back(f);
        if (fields.size() != 15) {
            problems.add("export row with " + std::to_string(fields.size()) + " fields: " + line);
            return;
        }
        if (rows++ > 0)
            programs.insert(fields[1]);
    }
    if (rows == 0)
        problems.add("empty export");
    else if (programs.size() > 1)
        problems.add("export mixing " + std::to_string(programs.size()) + " publications");
}

TEST(Concurrency, ReadersDuringPublications) {
    LiveState state;
    SeenConns seen;
    std::atomic<int> cycle{0};
    CycleSteps steps;
    steps.collectConnections = [&]() -> std::expected<std::vector<Conn>, std::string> { return publication(cycle); };
    steps.setCaptureError = [](const std::string &) {};
    steps.updateTrafficStats = [&](SampleTime) {
        std::unique_lock lock(state.stateMu);
        state.liveTraffic.DownloadBps = cycle;
    };
    steps.geolocate = [](const std::string &) { return std::optional<geo::Geo>(geo::Geo{"Norway", "", "", "", 1, 2, {}}); };
    steps.appendHistory = [](const std::vector<Conn> &) {};

    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                const Snapshot s = snapshotOf(state, [] { return true; }, Clock{});
                if (s.Connections) {
                    // One program per publication: the summary must agree with the list.
                    if (s.Programs.size() != 1 || s.Programs[0].Count != s.TotalConnections ||
                        s.Programs[0].Program != s.Connections->front().Program)
                        ++inconsistent;
                }
                if (!service::encodeSnapshot(s))
                    ++inconsistent;
            }
        });
    }
    for (; cycle < 400; ++cycle)
        runCycle(state, seen, steps);
    done = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(inconsistent, 0);
    EXPECT_EQ(state.liveAlerts.size(), kMaxLiveAlerts);
}

// The path of a real request: the server's connection threads, the shared encoder (one encoding
// per published list, handed to every request), the debug and export handlers, against a
// collector whose capture status, capture errors and traffic samples go through the capture
// code's own writers. Some clients keep their connection, one makes a new one per request, so
// connection threads start and end throughout.
TEST(Concurrency, HttpReadersDuringPublications) {
    LiveState state;
    SeenConns seen;
    SnapshotEncoder encoder;
    const Clock clock;
    const auto geoOff = [] { return false; };

    service::ServiceOptions opts;
    opts.snapshot = [&] { return snapshotOf(state, geoOff, clock); };
    opts.snapshotBody = [&] { return encoder.body(state, geoOff, clock); };
    opts.dataDir = "/data/Parvel";
    opts.exportCSV = [&](const httplib::Request &req, httplib::Response &res) {
        service::exportCSV([&] { return snapshotOf(state, geoOff, clock); }, req, res);
    };
    test::TestServer server(opts);

    std::atomic<int> cycle{0};
    CycleSteps steps;
    steps.clock = clock;
    steps.collectConnections = [&]() -> std::expected<std::vector<Conn>, std::string> {
        // Every 25th cycle fails its capture, which logs and records the error.
        if (cycle % 25 == 12)
            return std::unexpected(std::string("capture failed in cycle ") + std::to_string(cycle.load()));
        auto conns = publication(cycle);
        capture::setCaptureStatus(state, capture::kCapturePowerShell, "", static_cast<std::int64_t>(conns.size()),
                                  static_cast<std::int64_t>(conns.size()), clock);
        return conns;
    };
    steps.setCaptureError = [&](const std::string &error) { capture::setCaptureError(state, error, clock); };
    steps.updateTrafficStats = [&](SampleTime now) {
        const std::int64_t c = cycle;
        capture::recordTrafficSample(state, capture::CounterReading{{1000 * c, 500 * c}, capture::kTrafficNetstat},
                                     now);
    };
    steps.geolocate = [](const std::string &) { return std::optional<geo::Geo>(geo::Geo{"Norway", "", "", "", 1, 2, {}}); };
    steps.appendHistory = [](const std::vector<Conn> &) {};

    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    Problems problems;
    const auto get = [&](httplib::Client &client, const char *path) -> std::optional<std::string> {
        auto res = client.Get(path);
        if (!res || res->status != 200) {
            problems.add(std::string(path) + ": " + (res ? std::to_string(res->status) : httplib::to_string(res.error())));
            return std::nullopt;
        }
        ++answers;
        return res->body;
    };
    // The HTTP library's client builds a function-local static (its response-line pattern) on
    // first use. The library is not instrumented, so ThreadSanitizer cannot see the guard that
    // orders that construction before other threads' use; made here, before the readers start,
    // it is ordered by their creation.
    {
        httplib::Client first("127.0.0.1", server.port());
        ASSERT_TRUE(first.Get("/api/health"));
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            httplib::Client client("127.0.0.1", server.port());
            client.set_keep_alive(true);
            for (int i = 0; !done; ++i) {
                if (const auto body = get(client, "/api/snapshot"))
                    checkSnapshotJson(json::parse(*body), problems);
                if ((i + r) % 4 == 0) {
                    if (const auto body = get(client, "/api/debug"))
                        checkSnapshotJson(json::parse(*body).at("snapshot"), problems);
                    if (const auto body = get(client, "/api/export.csv"))
                        checkExport(*body, problems);
                }
            }
        });
    }
    readers.emplace_back([&] {
        while (!done) {
            httplib::Client client("127.0.0.1", server.port());
            get(client, "/api/health");
        }
    });

    // Enough cycles that every reader meets many publications, each a little apart so that
    // requests also land between them.
    for (; cycle < 150; ++cycle) {
        runCycle(state, seen, steps);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(problems.count(), 0u) << problems.text();
    EXPECT_GT(answers, 150);
    const Snapshot last = snapshotOf(state, geoOff, clock);
    EXPECT_EQ(last.TotalConnections, 1 + 149 % 50);
    EXPECT_EQ(last.Traffic.TotalDownloaded, 149'000);
    EXPECT_EQ(last.Capture.LastError, "");
}

// The real collector steps: capture through the stand-ins (child processes started from the
// collector thread while request threads run), geolocation with its cache, the history file;
// readers take snapshots and encoded bodies throughout.
TEST(Concurrency, RealCollectorStepsWithReaders) {
    test::ScopedPath path(test::ScopedPath::prepend(std::string(PARVEL_BINARY_DIR) + "/shims"));
    test::TempDir dir;
    LiveState state;
    SeenConns seen;
    GeoCache geoCache;
    SnapshotEncoder encoder;
    const Clock clock;
    const geo::GeoContext geoContext{clock, [] { return false; }, {}};
    const std::string historyPath = dir.str() + "/history.csv";
    const CycleSteps steps = realCycleSteps(state, geoCache, geoContext, historyPath, clock);

    std::atomic<bool> done{false};
    Problems problems;
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            while (!done) {
                if (r == 0) {
                    const auto body = service::joinPieces(encoder.body(state, [] { return false; }, clock));
                    checkSnapshotJson(json::parse(body), problems);
                } else {
                    const Snapshot s = snapshotOf(state, [] { return false; }, clock);
                    const auto body = service::encodeSnapshot(s);
                    if (!body)
                        problems.add("snapshot not encodable");
                    else
                        checkSnapshotJson(json::parse(*body), problems);
                }
            }
        });
    }
    for (int i = 0; i < 6; ++i)
        runCycle(state, seen, steps);
    done = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(problems.count(), 0u) << problems.text();
    const Snapshot last = snapshotOf(state, [] { return false; }, clock);
    EXPECT_EQ(last.Capture.Method, capture::kCapturePowerShell) << last.Capture.LastError;
    EXPECT_EQ(last.Capture.LastError, "");
    EXPECT_EQ(last.Traffic.Mode, capture::kTrafficPowerShell);
}

} // namespace
