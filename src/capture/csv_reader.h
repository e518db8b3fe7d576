#pragma once

// A strict CSV reader: "," separates fields, records may differ in length, fields may be quoted
// (a quote inside is doubled), LF or CRLF ends a record, empty lines are skipped, leading
// spaces are kept. Any syntax error fails the whole reading.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace parvel::capture {

using CSVRecord = std::vector<std::string>;

std::expected<std::vector<CSVRecord>, std::string> readCSV(std::string_view text);

} // namespace parvel::capture
