// Capture cost on the machine's real sockets: one collectConnections plus updateTrafficStats,
// side by side in the same run with `ss -tanp` listing the same sockets.
//
//   parvel_capture_cost SHIMS_DIR [ROUNDS]
//
// Puts SHIMS_DIR after PATH as the service does, then alternates the two measurements ROUNDS
// times (so both see the same machine state) and prints one line of key=value figures: median
// wall time and median CPU time (own plus waited-for children) of each, in milliseconds, and the
// number of connections the capture returned.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "capture/connections.h"
#include "capture/runner.h"
#include "capture/traffic.h"
#include "service/clock.h"
#include "tracking/state.h"

using namespace parvel;

namespace {

double cpuMs() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    }
    return total;
}

struct Cost {
    std::vector<double> wall, cpu;
};

template <class F> void measure(Cost &cost, F &&f) {
    const double c0 = cpuMs();
    const auto w0 = std::chrono::steady_clock::now();
    f();
    const auto w1 = std::chrono::steady_clock::now();
    cost.cpu.push_back(cpuMs() - c0);
    cost.wall.push_back(std::chrono::duration<double, std::milli>(w1 - w0).count());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: parvel_capture_cost SHIMS_DIR [ROUNDS]\n");
        return 2;
    }
    const char *path = std::getenv("PATH");
    const std::string newPath = std::string(path ? path : "/usr/bin:/bin") + ":" + argv[1];
    setenv("PATH", newPath.c_str(), 1);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    tracking::LiveState state;
    const Clock clock;
    Cost capture, ss;
    std::size_t found = 0;
    std::size_t ssLines = 0;
    std::string error;
    Cost warmCapture, warmSs;
    // One round first that is not counted: it warms the page cache for both.
    for (int round = -1; round < rounds; ++round) {
        Cost &c = round < 0 ? warmCapture : capture;
        measure(c, [&] {
            const auto conns = capture::collectConnections(state, clock);
            if (conns)
                found = conns->size();
            else
                error = conns.error();
            capture::updateTrafficStats(state, clock.now());
        });
        Cost &s = round < 0 ? warmSs : ss;
        measure(s, [&] {
            const auto out = capture::runHidden("ss", {"-tanp"});
            if (out)
                ssLines = static_cast<std::size_t>(std::count(out->begin(), out->end(), '\n'));
        });
    }
    if (!error.empty())
        std::fprintf(stderr, "capture error: %s\n", error.c_str());
    const double cw = median(capture.wall), cc = median(capture.cpu);
    const double sw = median(ss.wall), sc = median(ss.cpu);
    std::printf("conns=%zu ss_lines=%zu method=\"%s\" capture_wall_ms=%.1f capture_cpu_ms=%.1f "
                "ss_wall_ms=%.1f ss_cpu_ms=%.1f wall_ratio=%.2f cpu_ratio=%.2f\n",
                found, ssLines, state.liveCapture.Method.c_str(), cw, cc, sw, sc, sw > 0 ? cw / sw : 0,
                sc > 0 ? cc / sc : 0);
    return found == 0 ? 1 : 0;
}
