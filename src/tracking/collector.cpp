/*
 * Runs the collector cycle. It captures the connections and samples traffic, then enriches each
 * connection with geolocation, risk, first-seen bookkeeping and flow level. It raises alerts for
 * keys never seen before, publishes the list and the alerts into LiveState under its lock, and
 * then appends the list to the history file. SeenConns lives across cycles and maps each
 * connectionKey to a first-seen stamp and a count. CycleSteps carries every outside call, so
 * runCycle only puts them in order. collectorLoop owns the state that a run needs and repeats the
 * cycle forever.
 */
#include "tracking/collector.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <cctype>
#include <thread>
#include <utility>

#include "capture/connections.h"
#include "capture/traffic.h"
#include "geo/geolocate.h"
#include "service/logger.h"
#include "service/settings.h"
#include "service/textform.h"
#include "tracking/history.h"
#include "tracking/snapshot.h"

namespace parvel::tracking {
namespace {

// The pause is slept after each cycle ends, so cycles start two seconds plus the cycle's own
// running time apart.
constexpr auto kCyclePause = std::chrono::seconds(2);

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Casting to unsigned char keeps bytes above 127 from reaching tolower as negative
               // values.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed(const std::string &text) {
    constexpr const char *space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

// The local address and State are not part of the key, so the same program reaching the same
// remote port from a new local port counts as already seen.
std::string connectionKey(const Conn &c) {
    return c.Protocol + "|" + c.RemoteIP + "|" + c.RemotePort + "|" + c.Program + "|" + std::to_string(c.PID);
}

void applyRisk(Conn &c) {
    // The checks run in order, so a missing country wins: port 3389 with no country is "unknown"
    // with score 35.
    if (c.Country.empty() || c.Country == "Unknown") {
        c.Risk = "unknown";
        c.RiskScore = 35;
    } else if (c.RemotePort == "3389" || c.RemotePort == "445" || c.RemotePort == "23" || c.RemotePort == "21") {
        c.Risk = "elevated";
        c.RiskScore = 70;
    } else {
        c.Risk = "normal";
        c.RiskScore = 10;
    }
}

std::int64_t flowLevel(const Conn &c) {
    // ESTABLISHED to port 443, seen 11 times, gives 3 + 1 + 1 = 5; any other state to port 22,
    // seen once, gives 1.
    std::int64_t level = equalsIgnoreCase(c.State, "ESTABLISHED") ? 3 : 1;
    if (c.RemotePort == "443" || c.RemotePort == "80")
        ++level;
    if (c.SeenCount > 10)
        ++level;
    return level;
}

std::string compactOrg(const geo::Geo &g) {
    if (!g.Org.empty())
        return g.Org;
    // Trimming drops the joining space when one part is empty: City "" with Region "West" gives
    // "West".
    if (!g.City.empty() || !g.Region.empty())
        return trimmed(g.City + " " + g.Region);
    return "";
}

void runCycle(LiveState &state, SeenConns &seen, const CycleSteps &steps) {
    auto captured = steps.collectConnections();
    std::vector<Conn> conns;
    if (captured) {
        conns = std::move(*captured);
    } else {
        service::logLine("collector: " + captured.error());
        steps.setCaptureError(captured.error());
    }

    const SampleTime now = steps.clock.now();
    steps.updateTrafficStats(now);
    const std::string stamp = service::timestampText(now.wall);

    std::vector<Alert> fresh;
    for (Conn &c : conns) {
        c.LastSeen = stamp;
        const std::string key = connectionKey(c);
        if (const auto g = steps.geolocate(c.RemoteIP)) {
            c.Country = g->Country;
            c.Org = compactOrg(*g);
            c.Lat = g->Lat;
            c.Lon = g->Lon;
        }
        applyRisk(c);
        // A second connection with the same key in this cycle finds the entry just made, so it
        // raises no alert and counts as seen again.
        auto [entry, isNew] = seen.try_emplace(key);
        if (isNew) {
            c.FirstSeen = stamp;
            c.SeenCount = 1;
            fresh.push_back({"info", "Ny ekstern IP", c.Program + " koblet til " + c.RemoteIP + ":" + c.RemotePort, stamp});
        } else {
            c.FirstSeen = entry->second.FirstSeen;
            c.SeenCount = entry->second.SeenCount + 1;
        }
        c.FlowLevel = flowLevel(c);
        entry->second = {c.FirstSeen, c.SeenCount};
    }

    // Built before the lock so that the exclusive hold is two moves.
    auto published = std::make_shared<const std::vector<Conn>>(std::move(conns));
    std::vector<Alert> alerts;
    // New alerts come first, followed by the newest live ones up to kMaxLiveAlerts. Without new
    // alerts nothing is built here, and the live alerts stay as they are.
    if (!fresh.empty()) {
        std::shared_lock read(state.stateMu);
        alerts = std::move(fresh);
        for (const Alert &a : state.liveAlerts) {
            if (alerts.size() >= kMaxLiveAlerts)
                break;
            alerts.push_back(a);
        }
        if (alerts.size() > kMaxLiveAlerts)
            alerts.resize(kMaxLiveAlerts);
    }
    if (steps.beforePublish)
        steps.beforePublish(published);
    // The previous list and alerts are freed after the lock is released.
    ConnList previous;
    {
        std::unique_lock lock(state.stateMu);
        const auto held = std::chrono::steady_clock::now();
        previous = std::exchange(state.liveConns, published);
        if (!alerts.empty())
            state.liveAlerts.swap(alerts);
        state.lastExclusiveHold = std::chrono::steady_clock::now() - held;
    }

    // The history is written after publication and outside the lock, so the file work does not
    // lengthen the exclusive hold.
    steps.appendHistory(*published);
}

CycleSteps realCycleSteps(LiveState &state, GeoCache &geoCache, const geo::GeoContext &geoContext,
                          const std::string &historyPath, const Clock &clock) {
    return {
        [&state, &clock] { return capture::collectConnections(state, clock); },
        [&state, &clock](const std::string &error) { capture::setCaptureError(state, error, clock); },
        [&state](SampleTime now) { capture::updateTrafficStats(state, now); },
        [&geoCache, &geoContext](const std::string &address) { return geo::geolocate(address, geoCache, geoContext); },
        [&historyPath, &clock](const std::vector<Conn> &conns) { appendHistory(historyPath, conns, clock); },
        clock,
        [&clock](const ConnList &conns) { snapshotEncoder().prepare(conns, clock.mono()); },
    };
}

void collectorLoop() {
    LiveState &state = liveState();
    SeenConns seen;
    GeoCache geoCache;
    const Clock clock;
    const geo::GeoContext geoContext{clock, service::geoLookupEnabled, geo::geoServicesFromEnvironment()};
    const std::string historyPath = service::joinPath({service::dataDir(), "history.csv"});

    const CycleSteps steps = realCycleSteps(state, geoCache, geoContext, historyPath, clock);
    for (;;) {
        runCycle(state, seen, steps);
        std::this_thread::sleep_for(kCyclePause);
    }
}

} // namespace parvel::tracking
