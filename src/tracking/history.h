#pragma once

#include <string>
#include <vector>

#include "service/clock.h"
#include "service/records.h"

namespace parvel::tracking {

// Appends one record per connection to the history file (created with mode 644 when missing),
// all stamped with the moment the append started. A file that cannot be opened drops this
// cycle's records silently; the next cycle tries again. Records reach the file whole: a write
// that fails part of the way (a full disk) loses the rest of the append and leaves the file
// ending with the last whole record, and a torn last record left by an earlier run is removed
// before anything is added.
void appendHistory(const std::string &path, const std::vector<Conn> &conns, const Clock &clock);

} // namespace parvel::tracking
