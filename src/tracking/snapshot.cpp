#include "tracking/snapshot.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "service/settings.h"
#include "service/textform.h"

namespace parvel::tracking {
namespace {

constexpr std::size_t kSnapshotAlerts = 25;

struct Group {
    std::int64_t count = 0;
    std::unordered_set<std::string_view> ips;
    std::set<std::int64_t> pids;
};

} // namespace

Snapshot snapshotOf(const LiveState &state, const std::function<bool()> &geoLookupEnabled, const Clock &clock) {
    ConnList conns;
    std::vector<Alert> alerts;
    Snapshot snap;
    {
        std::shared_lock lock(state.stateMu);
        conns = state.liveConns;
        alerts.assign(state.liveAlerts.begin(),
                      state.liveAlerts.begin() + std::min(state.liveAlerts.size(), kSnapshotAlerts));
        snap.Traffic = state.liveTraffic;
        snap.Capture = state.liveCapture;
    }

    // The published list is immutable, so copying its records after the lock is released gives
    // the same copy as copying them under it.
    if (conns && !conns->empty())
        snap.Connections = *conns;
    if (!alerts.empty())
        snap.Alerts = std::move(alerts);

    std::unordered_set<std::string_view> remoteIPs;
    std::unordered_map<std::string_view, Group> programs;
    std::unordered_map<std::string_view, Group> countries;
    if (snap.Connections) {
        for (const Conn &c : *snap.Connections) {
            if (!c.RemoteIP.empty())
                remoteIPs.insert(c.RemoteIP);
            Group &p = programs[c.Program];
            ++p.count;
            if (!c.RemoteIP.empty())
                p.ips.insert(c.RemoteIP);
            if (c.PID > 0)
                p.pids.insert(c.PID);
            Group &g = countries[c.Country.empty() ? std::string_view("Unknown") : std::string_view(c.Country)];
            ++g.count;
            if (!c.RemoteIP.empty())
                g.ips.insert(c.RemoteIP);
        }
    }

    snap.Programs.reserve(programs.size());
    for (const auto &[name, g] : programs)
        snap.Programs.push_back({std::string(name), g.count, static_cast<std::int64_t>(g.ips.size()),
                                 std::vector<std::int64_t>(g.pids.begin(), g.pids.end())});
    std::sort(snap.Programs.begin(), snap.Programs.end(),
              [](const ProgramSummary &a, const ProgramSummary &b) { return a.Count > b.Count; });

    snap.Countries.reserve(countries.size());
    for (const auto &[name, g] : countries)
        snap.Countries.push_back({std::string(name), g.count, static_cast<std::int64_t>(g.ips.size())});
    std::sort(snap.Countries.begin(), snap.Countries.end(),
              [](const CountrySummary &a, const CountrySummary &b) { return a.Count > b.Count; });

    const bool geoOn = geoLookupEnabled();
    snap.Now = service::timestampText(clock.wall());
    snap.TotalConnections = snap.Connections ? static_cast<std::int64_t>(snap.Connections->size()) : 0;
    snap.UniqueRemoteIPs = static_cast<std::int64_t>(remoteIPs.size());
    snap.UniquePrograms = static_cast<std::int64_t>(programs.size());
    snap.CaptureMode = snap.Capture.Method;
    snap.GeoMode = geoOn ? "external GeoIP enabled" : "offline estimated GeoIP";
    return snap;
}

Snapshot snapshot() {
    static const Clock clock;
    return snapshotOf(liveState(), service::geoLookupEnabled, clock);
}

} // namespace parvel::tracking
