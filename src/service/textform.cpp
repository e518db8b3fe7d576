/*
 * Formats reals, local timestamps and log times, and parses signed decimal integers with clamping.
 * Both time forms break the time point into local calendar fields through localtime_r, so they
 * follow the process's time zone.
 */
#include "service/textform.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace parvel::service {

std::string defaultRealText(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // to_chars without a precision gives the shortest digits that read back to the same double.
    // The exponent after "e" (signed, at least two digits) picks the form: 123456.0 is
    // "1.23456e+05", exponent 5, so it prints as "123456", while 1234567.0 stays "1.234567e+06".
    auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string text(buf, sci.ptr);
    const std::size_t e = text.find('e');
    const int exponent = std::stoi(text.substr(e + 1));
    if (value == 0 || (exponent >= -4 && exponent <= 5)) {
        auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        return std::string(buf, fixed.ptr);
    }
    return text;
}

namespace {

std::tm localTm(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

} // namespace

std::string timestampText(std::chrono::system_clock::time_point t) {
    const std::tm tm = localTm(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    // tm_gmtoff is in seconds east of UTC. For example, -16200 gives a magnitude of 16200, which
    // is 4 hours and 30 minutes, so "-04:30"; any leftover seconds are dropped.
    const long offset = tm.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
    } else {
        const long mag = offset < 0 ? -offset : offset;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', mag / 3600, (mag % 3600) / 60);
        out += buf;
    }
    return out;
}

std::string logTimeText(std::chrono::system_clock::time_point t) {
    const std::tm tm = localTm(t);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::int64_t parseDecimalInt(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return 0;
    for (char ch : text)
        if (ch < '0' || ch > '9')
            return 0;
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Accumulate negatively so that the minimum itself is representable.
    std::int64_t value = 0;
    for (char ch : text) {
        const int digit = ch - '0';
        // (min + digit) / 10 truncates toward zero, giving the least value that can still take
        // this digit without passing min. "9223372036854775808" ends exactly at min and, being
        // positive, is clamped to max.
        if (value < (min + digit) / 10)
            return negative ? min : max;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    return value == min ? max : -value;
}

} // namespace parvel::service
