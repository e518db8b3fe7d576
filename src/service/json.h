#pragma once

// The JSON form of the records: compact, members in field order, one line feed at the end.
// Encoding either produces the whole body or fails without producing any bytes.

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
// The "connections" member's value on its own: null for no list, else the array.
std::expected<std::string, std::string> connectionsJson(const std::vector<Conn> *conns);
// The snapshot with the "connections" member given as finished JSON text (from connectionsJson);
// snap.Connections is not read. The same bytes as snapshotJson for the same connections.
std::expected<std::string, std::string> snapshotJsonWith(const Snapshot &snap, std::string_view connectionsText);
std::string jsonString(std::string_view text);
std::string jsonStringArray(const std::vector<std::string> &texts);

// Response bodies: the JSON text followed by one line feed.
std::expected<std::string, std::string> encodeSnapshot(const Snapshot &snap);
// The response body around the "connections" member's value: before + value + after is the
// body encodeSnapshot gives, so a large value encoded once can be sent with many frames.
struct SnapshotFrame {
    std::string before;
    std::string after;
};
std::expected<SnapshotFrame, std::string> encodeSnapshotFrame(const Snapshot &snap);

// A response body as pieces sent one after another, so that a large piece shared by many
// responses is never copied for one of them. No pieces: an empty body.
using BodyPieces = std::vector<std::shared_ptr<const std::string>>;
std::string joinPieces(const BodyPieces &pieces);
std::string encodeMap(const JsonMap &members);

} // namespace parvel::service
