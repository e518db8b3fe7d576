#pragma once

// The JSON form of the records: compact, members in field order, one line feed at the end.
// Encoding either produces the whole body or fails without producing any bytes.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "service/records.h"

namespace parvel::service {

// A value that is already JSON text, used as a member of a text-keyed map.
struct RawJson {
    std::string text;
};

// Members of a text-keyed map come out sorted by key in ascending byte order.
using JsonMap = std::map<std::string, RawJson>;

void appendJsonString(std::string &out, std::string_view text);
// False (and nothing appended) for infinities and NaN.
bool appendJsonReal(std::string &out, double value);

// The compact JSON text of a record, without the closing line feed.
std::expected<std::string, std::string> snapshotJson(const Snapshot &snap);
std::string jsonString(std::string_view text);
std::string jsonStringArray(const std::vector<std::string> &texts);

// Response bodies: the JSON text followed by one line feed.
std::expected<std::string, std::string> encodeSnapshot(const Snapshot &snap);
std::string encodeMap(const JsonMap &members);

} // namespace parvel::service
