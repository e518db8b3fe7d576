// Snapshot readers running while the collector publishes. Under ThreadSanitizer this shows any
// access to the live state outside its lock; in every build it checks that each snapshot is one
// consistent moment.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/json.h"
#include "tracking/collector.h"
#include "tracking/snapshot.h"

using namespace parvel;
using namespace parvel::tracking;

namespace {

TEST(Concurrency, ReadersDuringPublications) {
    LiveState state;
    SeenConns seen;
    std::atomic<int> cycle{0};
    CycleSteps steps;
    // Every cycle publishes `n` connections of one program, n growing with the cycle.
    steps.collectConnections = [&]() -> std::expected<std::vector<Conn>, std::string> {
        const int n = 1 + cycle % 50;
        std::vector<Conn> conns(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            conns[i].Program = "p" + std::to_string(cycle.load()) + ".exe";
            conns[i].RemoteIP = "198.51.100." + std::to_string(i);
            conns[i].RemotePort = "443";
            conns[i].PID = cycle + 1;
        }
        return conns;
    };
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

} // namespace
