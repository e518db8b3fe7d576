#pragma once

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

private:
    struct Derived {
        ConnList conns;
        ListSummary summary;
        std::shared_ptr<const std::string> connectionsText; // null when the list cannot be encoded
    };
    std::shared_ptr<const Derived> derivedFor(const ConnList &conns);

    std::mutex mu_; // held while a new list is summarised, so concurrent requests do it once
    std::shared_ptr<const Derived> derived_;
};

// The body of /api/snapshot for the process-wide live state.
service::BodyPieces snapshotBody();

} // namespace parvel::tracking
