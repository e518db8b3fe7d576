#pragma once

// The machine's current TCP connections to external peers, once per collector cycle:
// PowerShell's Get-NetTCPConnection first, netstat -ano when that fails. Also keeps the capture
// status of the live state up to date.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "capture/json_rows.h"
#include "capture/process_map.h"
#include "capture/tool_commands.h"
#include "service/clock.h"
#include "service/records.h"
#include "tracking/state.h"

namespace parvel::capture {

inline constexpr const char *kCapturePowerShell = "PowerShell Get-NetTCPConnection";
inline constexpr const char *kCaptureNetstat = "netstat -ano fallback";

// One method's connections and the number of rows it saw before filtering.
struct CaptureResult {
    std::vector<Conn> conns;
    std::int64_t rawRows = 0;
};

// The capture with fallback; an error only when both methods failed (the list is then empty).
std::expected<std::vector<Conn>, std::string> collectConnections(tracking::LiveState &state,
                                                                 const Clock &clock);

std::expected<CaptureResult, std::string> collectPowerShellTCP(tracking::LiveState &state);
std::expected<CaptureResult, std::string> collectNetstatTCP(tracking::LiveState &state);

// The parsing halves of the two methods, free of I/O. Both return the list unsorted.
std::vector<Conn> connsFromRows(const std::vector<psTCP> &rows, const ProcessMap &names);
CaptureResult connsFromNetstat(std::string_view output, const ProcessMap &names);

// The map's name for pid, or "PID <pid>" when it has none or an empty one.
std::string programFor(const ProcessMap &names, std::int64_t pid);

// Ascending by Program, then RemoteIP, both as byte strings. Not stable.
void sortConns(std::vector<Conn> &conns);

// Records one capture: method, error, row counts and the time of writing.
void setCaptureStatus(tracking::LiveState &state, const std::string &method, const std::string &error,
                      std::int64_t rawRows, std::int64_t filteredRows, const Clock &clock);

// Records an error of the cycle and the time of writing; leaves the method and counts alone.
void setCaptureError(tracking::LiveState &state, const std::string &error, const Clock &clock);

} // namespace parvel::capture
