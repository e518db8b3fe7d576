// How long a reader of the live state can be kept waiting by the collector's exclusive hold of
// stateMu, at 10,000 connections: runCycle runs 20 cycles on the real enrichment code with the
// outside steps replaced (a prepared capture, no geolocation, no history file), while a reader
// thread takes and drops the shared lock back to back and records how long each take waited.
// The longest wait bounds the exclusive hold from above (it also holds any moment the reader
// thread itself was not scheduled, so on a busy machine it overstates the hold). For scale, the
// same reader first runs as long with no cycle at all: its longest wait there is the machine's
// scheduling noise. The hold itself is timed inside the collector (hold_max_ms: the longest over
// the cycles, from taking the exclusive lock to releasing it).
//
//   parvel_lock_wait [CONNECTIONS] [CYCLES]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/clock.h"
#include "service/records.h"
#include "tracking/collector.h"
#include "tracking/state.h"

using namespace parvel;
using Ms = std::chrono::duration<double, std::milli>;

int main(int argc, char **argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 20;

    std::vector<Conn> captured;
    for (int i = 0; i < n; ++i) {
        Conn c;
        c.RemoteIP = (i % 2 ? "fd70:7276::" : "10.203.0.") + std::to_string(2 + i % 200);
        c.RemotePort = std::to_string(1024 + i);
        c.Local = "10.203.0.1:" + std::to_string(30000 + i % 30000);
        c.Remote = c.RemoteIP + ":" + c.RemotePort;
        c.State = "Established";
        c.PID = 1000 + i % 8;
        c.Program = "program" + std::to_string(c.PID) + ".exe";
        captured.push_back(c);
    }

    tracking::LiveState state;
    tracking::SeenConns seen;
    const tracking::CycleSteps steps{
        [&]() -> std::expected<std::vector<Conn>, std::string> { return captured; },
        [](const std::string &) {},
        [](SampleTime) {},
        [](const std::string &) -> std::optional<geo::Geo> { return std::nullopt; },
        [](const std::vector<Conn> &) {},
        Clock{},
    };

    // Takes and drops the shared lock until done, recording each wait.
    const auto readUntil = [&state](std::atomic<bool> &done, std::vector<double> &waits) {
        waits.reserve(1 << 22);
        while (!done.load(std::memory_order_relaxed)) {
            const auto t0 = std::chrono::steady_clock::now();
            std::shared_lock lock(state.stateMu);
            const auto t1 = std::chrono::steady_clock::now();
            lock.unlock();
            waits.push_back(Ms(t1 - t0).count());
        }
    };

    std::atomic<bool> done{false};
    std::vector<double> waits;
    std::thread reader([&] { readUntil(done, waits); });
    double longestCycle = 0;
    double longestHold = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        tracking::runCycle(state, seen, steps);
        longestCycle = std::max(longestCycle, Ms(std::chrono::steady_clock::now() - t0).count());
        longestHold = std::max(longestHold, Ms(state.lastExclusiveHold).count());
    }
    const auto busy = std::chrono::steady_clock::now() - start;
    done = true;
    reader.join();

    std::atomic<bool> quietDone{false};
    std::vector<double> quiet;
    std::thread quietReader([&] { readUntil(quietDone, quiet); });
    std::this_thread::sleep_for(busy);
    quietDone = true;
    quietReader.join();
    const double quietMax = quiet.empty() ? 0 : *std::max_element(quiet.begin(), quiet.end());

    std::sort(waits.begin(), waits.end());
    if (waits.empty())
        return 1;
    std::printf("conns=%d cycles=%d reader_takes=%zu wait_max_ms=%.3f wait_p999_ms=%.4f quiet_wait_max_ms=%.3f "
                "longest_cycle_ms=%.1f hold_max_ms=%.4f\n",
                n, cycles, waits.size(), waits.back(), waits[std::min(waits.size() - 1, waits.size() * 999 / 1000)],
                quietMax, longestCycle, longestHold);
    return 0;
}
