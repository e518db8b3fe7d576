// In-process pieces of a cycle and of a request at the sizes the service must keep up with:
// the capture's JSON decoding and row conversion, the snapshot of the live state and its encoding.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/connections.h"
#include "capture/json_rows.h"
#include "service/clock.h"
#include "service/json.h"
#include "tracking/snapshot.h"
#include "tracking/state.h"

using namespace parvel;

namespace {

// The stand-in's output form for n connections from a handful of programs.
std::string tcpRowsJson(int n) {
    // Even rows are IPv4 and odd rows IPv6, and local ports, remote hosts and PIDs cycle through
    // 30000, 200 and 8 values. For i=3 that gives local fd70:7276::1 port 30003, remote
    // fd70:7276::5 port 443 and OwningProcess 1003.
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        // A comma goes before every object but the first, so n=0 yields [].
        if (i)
            out += ",";
        const bool v6 = i % 2;
        out += std::string("{\"LocalAddress\":\"") + (v6 ? "fd70:7276::1" : "10.203.0.1") +
               "\",\"LocalPort\":" + std::to_string(30000 + i % 30000) + ",\"RemoteAddress\":\"" +
               (v6 ? "fd70:7276::" : "10.203.0.") + std::to_string(2 + i % 200) +
               "\",\"RemotePort\":443,\"State\":\"Established\",\"OwningProcess\":" +
               std::to_string(1000 + i % 8) + "}";
    }
    return out + "]";
}

// Names PIDs 1000 to 1007, the same eight values tcpRowsJson gives OwningProcess, so every
// converted row finds a program name.
capture::ProcessMap programs() {
    capture::ProcessMap names;
    for (int pid = 1000; pid < 1008; ++pid)
        names[pid] = "program" + std::to_string(pid) + ".exe";
    return names;
}

void BM_DecodeAndConvert(benchmark::State &st) {
    const std::string json = tcpRowsJson(static_cast<int>(st.range(0)));
    const auto names = programs();
    // Only decoding, conversion and sorting are timed; the JSON text and the name map are built
    // once before the loop.
    for (auto _ : st) {
        auto rows = capture::decodeJSONRows<capture::psTCP>(json);
        auto conns = capture::connsFromRows(rows->rows, names);
        capture::sortConns(conns);
        benchmark::DoNotOptimize(conns);
    }
    // Items are connections, so the reported rate is rows per second rather than iterations per
    // second.
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_DecodeAndConvert)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

tracking::LiveState &filledState(int n) {
    // One static state serves every size: each call overwrites liveConns with n new rows and
    // returns the same object, so the reference reflects only the latest call.
    static tracking::LiveState state;
    const std::string json = tcpRowsJson(n);
    auto rows = capture::decodeJSONRows<capture::psTCP>(json);
    auto conns = capture::connsFromRows(rows->rows, programs());
    for (auto &c : conns) {
        // Fixed country, risk and time values give the encoder text to write in those fields for
        // every row.
        c.Country = "Local";
        c.Risk = "Low";
        c.FirstSeen = c.LastSeen = "2026-01-01 12:00:00";
    }
    state.liveConns = std::make_shared<const std::vector<Conn>>(std::move(conns));
    return state;
}

void BM_SnapshotAndEncode(benchmark::State &st) {
    const auto &state = filledState(static_cast<int>(st.range(0)));
    const Clock clock;
    for (auto _ : st) {
        const Snapshot snap = tracking::snapshotOf(state, [] { return true; }, clock);
        auto body = service::snapshotJson(snap);
        benchmark::DoNotOptimize(body);
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_SnapshotAndEncode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
