#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/clock.h"
#include "service/json.h"
#include "service/records.h"
#include "tracking/state.h"

namespace parvel::tracking {

// What a snapshot derives from the connection list alone.
struct ListSummary {
    std::vector<ProgramSummary> Programs; // by count, descending
    std::vector<CountrySummary> Countries;
    std::int64_t TotalConnections = 0;
    std::int64_t UniqueRemoteIPs = 0;
    std::int64_t UniquePrograms = 0;
};

ListSummary summarize(const std::vector<Conn> *conns);

// Copies the live records under the shared lock, releases it, and builds the summaries from the
// private copy. Never fails and changes nothing.
Snapshot snapshotOf(const LiveState &state, const std::function<bool()> &geoLookupEnabled, const Clock &clock);

// The snapshot of the process-wide live state, with the real GeoIP switch and clock.
Snapshot snapshot();

// Encodes snapshot bodies: the same bytes as encodeSnapshot(snapshotOf(...)), but the summaries
// and the JSON text of the connection list are made once per published list and shared by every
// request that sees that list. With thousands of connections that text is megabytes, and
// building it per request made concurrent readers queue for the processor.
class SnapshotEncoder {
public:
    // The response body; no pieces when the snapshot cannot be encoded.
    service::BodyPieces body(const LiveState &state, const std::function<bool()> &geoLookupEnabled, const Clock &clock);

    // Makes the shared text of a list that is about to be published, so that no request after the
    // publication has to: the first ones would otherwise all wait while one encodes megabytes.
    // Only while a body was asked for within kWatchedFor of now (a page is open); without readers
    // the work would be wasted every cycle. True when it made the text.
    bool prepare(const ConnList &conns, MonoTime now);

    static constexpr std::chrono::seconds kWatchedFor{30};

private:
    struct Derived {
        ConnList conns;
        ListSummary summary;
        std::shared_ptr<const std::string> connectionsText; // null when the list cannot be encoded
    };
    static std::shared_ptr<const Derived> derive(const ConnList &conns);
    std::shared_ptr<const Derived> cached(const ConnList &conns) const; // under mu_
    void keep(std::shared_ptr<const Derived> d);                         // under mu_
    std::shared_ptr<const Derived> derivedFor(const ConnList &conns);

    std::mutex mu_; // held while a new list is summarised, so concurrent requests do it once
    // The newest list's and the one before: a request that copied the live list just before a
    // publication still finds its text after the next list was prepared.
    std::shared_ptr<const Derived> derived_[2];
    std::atomic<MonoTime::rep> lastRequest_{MonoTime::min().time_since_epoch().count()};
};

// The process-wide encoder behind snapshotBody().
SnapshotEncoder &snapshotEncoder();

// The body of /api/snapshot for the process-wide live state.
service::BodyPieces snapshotBody();

} // namespace parvel::tracking
