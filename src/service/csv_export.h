#pragma once

// "/api/export.csv": the current connection list as a downloadable CSV file.

#include <functional>
#include <httplib.h>
#include <string>

#include "service/records.h"

namespace parvel::service {

// Writes the header row and one row per connection of the snapshot to the writer's sink.
class CsvWriter;
void writeConnectionsCSV(CsvWriter &writer, const Snapshot &snap);

// The handler: assembles one snapshot and streams it through a 4096-byte buffer.
void exportCSV(const std::function<Snapshot()> &assemble, const httplib::Request &req, httplib::Response &res);

} // namespace parvel::service
