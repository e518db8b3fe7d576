#pragma once

// Text forms shared by several outputs: the default form of a real number (CSV export,
// PowerShell values), timestamps and log times.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace parvel::service {

// Shortest round-trip digits; plain notation when the value is 0 or its decimal exponent lies
// from -4 to 5, otherwise d.ddde±XX (at least two exponent digits). NaN, +Inf, -Inf.
std::string defaultRealText(double value);

// Local time in RFC 3339 with whole seconds and the numeric offset, or Z when the offset is 0:
// 2025-03-01T14:05:09+01:00.
std::string timestampText(std::chrono::system_clock::time_point t);

// Local time as a log line prefix: 2025/03/01 14:05:09.
std::string logTimeText(std::chrono::system_clock::time_point t);

// An optional sign and one or more ASCII digits, nothing else; other text gives 0 and a value
// beyond the 64-bit range gives the nearest limit.
std::int64_t parseDecimalInt(std::string_view text);

} // namespace parvel::service
