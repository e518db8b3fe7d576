/*
 * Builds snapshots of the live state in two ways. snapshotOf copies what it needs under the shared
 * lock, summarises the list after release and returns a full Snapshot. SnapshotEncoder instead
 * keeps, under its own mutex, the summary and connections JSON text for the two most recent lists,
 * matched by pointer, so each request encodes only the small frame around the shared text. prepare
 * builds that entry ahead of publication, but only while a body was asked for within kWatchedFor.
 * The process-wide clock and encoder are function-local statics.
 */
#include "tracking/snapshot.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "service/json.h"
#include "service/settings.h"
#include "service/textform.h"

namespace parvel::tracking {
namespace {

// Each request copies at most 25 alerts, fewer than the 100 the live state may hold.
constexpr std::size_t kSnapshotAlerts = 25;

// The ips views point into the Conn strings, so a Group is only valid while the list it was filled
// from lives; summarize drops every Group before returning.
struct Group {
    std::int64_t count = 0;
    std::unordered_set<std::string_view> ips;
    std::set<std::int64_t> pids;
};

} // namespace

// A null list gives empty vectors and zero counts. Example: two records for program "a" with PID
// 7, one with an empty RemoteIP, give Count 2, one unique IP and pids {7}.
ListSummary summarize(const std::vector<Conn> *conns) {
    ListSummary sum;
    std::unordered_set<std::string_view> remoteIPs;
    std::unordered_map<std::string_view, Group> programs;
    std::unordered_map<std::string_view, Group> countries;
    if (conns) {
        for (const Conn &c : *conns) {
            if (!c.RemoteIP.empty())
                remoteIPs.insert(c.RemoteIP);
            Group &p = programs[c.Program];
            ++p.count;
            if (!c.RemoteIP.empty())
                p.ips.insert(c.RemoteIP);
            if (c.PID > 0)
                p.pids.insert(c.PID);
            // Records with no country are grouped under "Unknown". Keys are views and are copied
            // into std::string before the function returns.
            Group &g = countries[c.Country.empty() ? std::string_view("Unknown") : std::string_view(c.Country)];
            ++g.count;
            if (!c.RemoteIP.empty())
                g.ips.insert(c.RemoteIP);
        }
    }

    sum.Programs.reserve(programs.size());
    for (const auto &[name, g] : programs)
        sum.Programs.push_back({std::string(name), g.count, static_cast<std::int64_t>(g.ips.size()),
                                std::vector<std::int64_t>(g.pids.begin(), g.pids.end())});
    // std::sort is not stable and the map order is unspecified, so entries with equal counts come
    // out in no fixed order.
    std::sort(sum.Programs.begin(), sum.Programs.end(),
              [](const ProgramSummary &a, const ProgramSummary &b) { return a.Count > b.Count; });

    sum.Countries.reserve(countries.size());
    for (const auto &[name, g] : countries)
        sum.Countries.push_back({std::string(name), g.count, static_cast<std::int64_t>(g.ips.size())});
    std::sort(sum.Countries.begin(), sum.Countries.end(),
              [](const CountrySummary &a, const CountrySummary &b) { return a.Count > b.Count; });

    // The total counts every record, including those with an empty RemoteIP, which UniqueRemoteIPs
    // leaves out.
    sum.TotalConnections = conns ? static_cast<std::int64_t>(conns->size()) : 0;
    sum.UniqueRemoteIPs = static_cast<std::int64_t>(remoteIPs.size());
    sum.UniquePrograms = static_cast<std::int64_t>(programs.size());
    return sum;
}

namespace {

// What one request reads under the shared lock; everything else is derived after release.
struct LockedCopy {
    ConnList conns; // null or non-empty
    std::vector<Alert> alerts;
    TrafficStats traffic;
    CaptureStatus capture;
};

LockedCopy copyLive(const LiveState &state) {
    LockedCopy copy;
    std::shared_lock lock(state.stateMu);
    // An empty list is kept as null, so an empty list and no list share the one cache entry keyed
    // by null.
    if (state.liveConns && !state.liveConns->empty())
        copy.conns = state.liveConns;
    // The front holds the newest alerts, because liveAlerts is kept newest first.
    copy.alerts.assign(state.liveAlerts.begin(),
                       state.liveAlerts.begin() + std::min(state.liveAlerts.size(), kSnapshotAlerts));
    copy.traffic = state.liveTraffic;
    copy.capture = state.liveCapture;
    return copy;
}

// The snapshot's fields apart from the connection list itself.
Snapshot assemble(LockedCopy &&copy, const ListSummary &sum, bool geoOn, const Clock &clock) {
    Snapshot snap;
    if (!copy.alerts.empty())
        snap.Alerts = std::move(copy.alerts);
    snap.Traffic = copy.traffic;
    snap.Capture = std::move(copy.capture);
    snap.Programs = sum.Programs;
    snap.Countries = sum.Countries;
    // The time is read at assembly, after the lock is released, not when the records were copied.
    snap.Now = service::timestampText(clock.wall());
    snap.TotalConnections = sum.TotalConnections;
    snap.UniqueRemoteIPs = sum.UniqueRemoteIPs;
    snap.UniquePrograms = sum.UniquePrograms;
    snap.CaptureMode = snap.Capture.Method;
    snap.GeoMode = geoOn ? "external GeoIP enabled" : "offline estimated GeoIP";
    return snap;
}

} // namespace

Snapshot snapshotOf(const LiveState &state, const std::function<bool()> &geoLookupEnabled, const Clock &clock) {
    LockedCopy copy = copyLive(state);
    // The published list is immutable, so copying its records after the lock is released gives
    // the same copy as copying them under it.
    const ConnList conns = copy.conns;
    const ListSummary sum = summarize(conns.get());
    Snapshot snap = assemble(std::move(copy), sum, geoLookupEnabled(), clock);
    if (conns)
        snap.Connections = *conns;
    return snap;
}

// A summary is always made. connectionsText stays null when connectionsJson gives no value, and
// body then returns no pieces.
std::shared_ptr<const SnapshotEncoder::Derived> SnapshotEncoder::derive(const ConnList &conns) {
    auto d = std::make_shared<Derived>();
    d->conns = conns;
    d->summary = summarize(conns.get());
    if (auto text = service::connectionsJson(conns.get()))
        d->connectionsText = std::make_shared<const std::string>(std::move(*text));
    return d;
}

std::shared_ptr<const SnapshotEncoder::Derived> SnapshotEncoder::cached(const ConnList &conns) const {
    // Matches by pointer, not by contents, so a newly published list with equal records is derived
    // again.
    for (const auto &d : derived_)
        if (d && d->conns == conns)
            return d;
    return nullptr;
}

// The newest moves to the second slot and the older one is dropped: slots [B, A] plus C become [C,
// B].
void SnapshotEncoder::keep(std::shared_ptr<const Derived> d) {
    derived_[1] = std::move(derived_[0]);
    derived_[0] = std::move(d);
}

std::shared_ptr<const SnapshotEncoder::Derived> SnapshotEncoder::derivedFor(const ConnList &conns) {
    // Held across derive, so concurrent requests for a new list wait and then reuse a single
    // result.
    std::lock_guard lock(mu_);
    if (auto d = cached(conns))
        return d;
    keep(derive(conns));
    return derived_[0];
}

bool SnapshotEncoder::prepare(const ConnList &conns, MonoTime now) {
    // lastRequest_ starts at MonoTime::min, so nothing is prepared before the first body call.
    // Example: a last request at 100 s and now at 131 s differ by 31 s, more than 30, so this
    // returns false.
    const MonoTime asked{MonoTime::duration(lastRequest_.load(std::memory_order_relaxed))};
    if (asked == MonoTime::min() || now - asked > kWatchedFor)
        return false;
    {
        std::lock_guard lock(mu_);
        if (cached(conns))
            return false;
    }
    // Made without the lock: requests for the current list go on meanwhile.
    auto d = derive(conns);
    std::lock_guard lock(mu_);
    // A request may have derived this list while the lock was released; the entry is kept only if
    // it is still absent. True is returned either way.
    if (!cached(conns))
        keep(std::move(d));
    return true;
}

service::BodyPieces SnapshotEncoder::body(const LiveState &state, const std::function<bool()> &geoLookupEnabled,
                                          const Clock &clock) {
    // Stamped before the copy is taken, so a prepare that runs during this request sees a reader.
    lastRequest_.store(clock.mono().time_since_epoch().count(), std::memory_order_relaxed);
    LockedCopy copy = copyLive(state);
    // The summary, the text and the frame all come from the same copy, so they describe one
    // published list.
    const auto derived = derivedFor(copy.conns);
    if (!derived->connectionsText)
        return {};
    const Snapshot snap = assemble(std::move(copy), derived->summary, geoLookupEnabled(), clock);
    auto frame = service::encodeSnapshotFrame(snap);
    if (!frame)
        return {};
    // The pieces are the frame before the connections array, the shared array text, and the frame
    // after it.
    return {std::make_shared<const std::string>(std::move(frame->before)), derived->connectionsText,
            std::make_shared<const std::string>(std::move(frame->after))};
}

Snapshot snapshot() {
    static const Clock clock;
    return snapshotOf(liveState(), service::geoLookupEnabled, clock);
}

SnapshotEncoder &snapshotEncoder() {
    static SnapshotEncoder encoder;
    return encoder;
}

service::BodyPieces snapshotBody() {
    static const Clock clock;
    return snapshotEncoder().body(liveState(), service::geoLookupEnabled, clock);
}

} // namespace parvel::tracking
