#pragma once

// Settings read from the environment: the GeoIP switch and the data directory.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace parvel::service {

// True when outside GeoIP lookups are allowed: the switch is off only for "0", "false", "off",
// "no" or "disabled", after trimming white space and lowering the case.
bool geoLookupSwitchOn(std::string_view value);
// Reads PARVEL_GEOLOOKUP afresh on every call.
bool geoLookupEnabled();

// Joins path elements with the platform separator and cleans the result lexically
// (no doubled separators, no "." elements, ".." resolved where possible).
std::string joinPath(std::initializer_list<std::string_view> parts);
// Cleans a slash-separated path the same way; an empty path becomes ".".
std::string cleanSlashPath(std::string_view path);

// <ProgramData>/Korvalt/Parvel when ProgramData is set and not empty, else <temp>/Parvel.
std::string dataDirFor(const std::optional<std::string> &programData, const std::string &tempDir);

// The data directory of this process: fixed once at start-up, read-only afterwards.
const std::string &dataDir();
void setDataDir(std::string dir);

} // namespace parvel::service
