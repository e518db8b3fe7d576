#pragma once

#include <string>
#include <vector>

#include "service/clock.h"
#include "service/records.h"

namespace parvel::tracking {

// Appends one record per connection to the history file (created with mode 644 when missing),
// all stamped with the moment the append started. A file that cannot be opened drops this
// cycle's records silently; the next cycle tries again.
void appendHistory(const std::string &path, const std::vector<Conn> &conns, const Clock &clock);

} // namespace parvel::tracking
