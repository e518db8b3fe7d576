#pragma once

// The live state shared by the collector and the HTTP handlers, under one reader/writer lock,
// and the two maps that only the collector task touches.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "geo/geo_record.h"
#include "service/clock.h"
#include "service/records.h"

namespace parvel::tracking {

// A published connection list is never modified; a cycle publishes a new one by replacing the
// pointer, so readers may keep a published list without holding the lock.
using ConnList = std::shared_ptr<const std::vector<Conn>>;

inline constexpr std::size_t kMaxLiveAlerts = 100;

struct LiveState {
    mutable std::shared_mutex stateMu;
    ConnList liveConns;                    // last published list; null before the first cycle
    std::vector<Alert> liveAlerts;         // newest first, at most kMaxLiveAlerts
    TrafficStats liveTraffic;
    CaptureStatus liveCapture;
    std::int64_t prevRx = 0;
    std::int64_t prevTx = 0;
    std::optional<MonoTime> prevSampleTime; // unset until the first successful traffic sample
    // How long the last publication held stateMu exclusively; written under that hold, kept
    // for the benchmarks, which read it between cycles.
    std::chrono::steady_clock::duration lastExclusiveHold{};
};

// The process-wide live state.
LiveState &liveState();

// What is kept per connection key across cycles; only these two fields are ever read back.
struct SeenEntry {
    std::string FirstSeen;
    std::int64_t SeenCount = 0;
};

// Collector task only, never locked. Entries are added and overwritten, never removed.
using SeenConns = std::unordered_map<std::string, SeenEntry>;
using GeoCache = std::unordered_map<std::string, geo::Geo>;

} // namespace parvel::tracking
