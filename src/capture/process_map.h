#pragma once

// The map from PID to program name, built afresh for every capture: PowerShell's Get-Process
// first, tasklist when that fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/json_rows.h"
#include "capture/tool_commands.h"

namespace parvel::capture {

using ProcessMap = std::unordered_map<std::int64_t, std::string>;

inline constexpr const char *kProcessMapPowerShell = "PowerShell Get-Process";
inline constexpr const char *kProcessMapTasklist = "tasklist fallback";

// Never fails; the map may be empty. The second value is the method text.
std::pair<ProcessMap, std::string> processMap();

// The map and whether the PowerShell query gave at least one entry.
std::pair<ProcessMap, bool> processMapPS();

// Never fails; a failed child or malformed CSV gives an empty map.
ProcessMap processMapTasklist();

// The parsing halves of the two methods, free of I/O.
ProcessMap processMapFromRows(const std::vector<psProc> &rows);
ProcessMap processMapFromTasklistCSV(std::string_view output);

// The program name of a Get-Process row: ProcessName, or the base name of Path when the name is
// empty; ".exe" appended unless it already ends so in any letter case.
std::string programNameOf(const psProc &row);

// The last component of a Windows or POSIX path, ignoring trailing separators and a leading
// drive or share name; empty when nothing is left.
std::string windowsBaseName(std::string_view path);

} // namespace parvel::capture
