#pragma once

// The collector cycle: capture, traffic sample, enrichment, alerts, publication, history.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "geo/geo_record.h"
#include "geo/geolocate.h"
#include "service/clock.h"
#include "service/records.h"
#include "tracking/state.h"

namespace parvel::tracking {

// The outside work a cycle calls, in cycle order; collectorLoop wires the real ones, tests
// their own.
struct CycleSteps {
    std::function<std::expected<std::vector<Conn>, std::string>()> collectConnections;
    std::function<void(const std::string &error)> setCaptureError;
    std::function<void(SampleTime now)> updateTrafficStats;
    std::function<std::optional<geo::Geo>(const std::string &address)> geolocate;
    std::function<void(const std::vector<Conn> &conns)> appendHistory;
    Clock clock;
    // Work on a list just before it is published (may be empty).
    std::function<void(const ConnList &conns)> beforePublish = nullptr;
};

// "TCP|203.0.113.7|443|browser.exe|4321": identifies a connection across cycles.
std::string connectionKey(const Conn &c);

// Sets Risk and RiskScore: unknown (35) without a country, elevated (70) on remote ports 3389,
// 445, 23 and 21, otherwise normal (10).
void applyRisk(Conn &c);

// Activity level 1 to 5 from state, port and how often the connection was seen.
std::int64_t flowLevel(const Conn &c);

// The organisation text shown for a connection.
std::string compactOrg(const geo::Geo &g);

// The real steps: the capture's own functions on state, geolocation through geoCache, and the
// history file at historyPath. Every argument must outlive the steps.
CycleSteps realCycleSteps(LiveState &state, GeoCache &geoCache, const geo::GeoContext &geoContext,
                          const std::string &historyPath, const Clock &clock);

// One cycle without the pause.
void runCycle(LiveState &state, SeenConns &seen, const CycleSteps &steps);

// The real cycle on the process-wide state, every two seconds after the previous one ends.
// Never returns.
[[noreturn]] void collectorLoop();

} // namespace parvel::tracking
