#pragma once

#include <functional>

#include "service/clock.h"
#include "service/records.h"
#include "tracking/state.h"

namespace parvel::tracking {

// Copies the live records under the shared lock, releases it, and builds the summaries from the
// private copy. Never fails and changes nothing.
Snapshot snapshotOf(const LiveState &state, const std::function<bool()> &geoLookupEnabled, const Clock &clock);

// The snapshot of the process-wide live state, with the real GeoIP switch and clock.
Snapshot snapshot();

} // namespace parvel::tracking
