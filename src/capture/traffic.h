#pragma once

// The interfaces' cumulative byte counters, all interfaces together, and the download and upload
// rates derived from two successive readings. PowerShell's Get-NetAdapterStatistics first,
// netstat -e when that fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/json_rows.h"
#include "capture/tool_commands.h"
#include "service/clock.h"
#include "tracking/state.h"

namespace parvel::capture {

inline constexpr const char *kTrafficPowerShell = "PowerShell Get-NetAdapterStatistics";
inline constexpr const char *kTrafficNetstat = "netstat -e fallback";
inline constexpr const char *kTrafficUnavailable = "interface counters unavailable";

struct ByteCounters {
    std::int64_t received = 0;
    std::int64_t sent = 0;
};

struct CounterReading {
    ByteCounters counters;
    std::string method;
};

// Reads the counters and stores the new rates, totals and method texts in the live state.
void updateTrafficStats(tracking::LiveState &state, SampleTime now);

// The storing half of updateTrafficStats, free of I/O: nothing for a failed reading.
void recordTrafficSample(tracking::LiveState &state, const std::optional<CounterReading> &reading,
                         SampleTime now);

std::optional<CounterReading> collectInterfaceCounters();
std::optional<ByteCounters> collectAdapterStatsPS();
std::optional<ByteCounters> collectNetstatE();

// The parsing halves of the two methods.
std::optional<ByteCounters> countersFromRows(const std::vector<psAdapterStat> &rows);
std::optional<ByteCounters> countersFromNetstatE(std::string_view output);

// Finds the numbers of a netstat -e line: the pattern [0-9][0-9.,\s]* (\s being space, tab, line
// feed, form feed and carriage return), all matches left to right, each as long as possible.
// Matched by hand rather than with std::regex, whose backtracking executor recurses per character
// and can exhaust the stack on one long line of digits.
struct CounterPattern {
    std::vector<std::string_view> findAll(std::string_view line) const;
};
inline constexpr CounterPattern counterPattern{};

// Drops ",", ".", space and tab, then reads an optionally signed decimal 64-bit integer;
// nothing when the rest is no such number or lies beyond the 64-bit range.
std::optional<std::int64_t> parseCounter(std::string_view text);

} // namespace parvel::capture
