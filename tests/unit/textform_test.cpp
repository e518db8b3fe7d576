/*
 * Checks three text helpers against fixed cases: the default text of a double, decimal integer
 * parsing that clamps out-of-range values, and timestamp text in several time zones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "service/textform.h"

using namespace parvel::service;

namespace {

TEST(DefaultRealText, PlainAndExponentForms) {
    // Plain form holds for 0.0001, 999999 and 123456.5, but 0.00005 and 1500000 switch to exponent
    // form with a sign and at least two exponent digits; digits are not cut to six, and NaN and
    // the infinities have their own spellings.
    const std::pair<double, std::string> cases[] = {
        {59.9139, "59.9139"}, {-33.8688, "-33.8688"}, {10, "10"},          {0, "0"},
        {0.0001, "0.0001"},   {0.00005, "5e-05"},     {1500000, "1.5e+06"}, {999999, "999999"},
        {123456.5, "123456.5"}, {1e100, "1e+100"},    {-2.5e-7, "-2.5e-07"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto &[value, text] : cases)
        EXPECT_EQ(defaultRealText(value), text) << value;
}

TEST(ParseDecimalInt, SignsDigitsAndLimits) {
    const std::pair<const char *, std::int64_t> cases[] = {
        {"443", 443},
        {"+7", 7},
        {"-3", -3},
        {"0", 0},
        {"007", 7},
        // anything but sign and digits gives 0
        {" 443", 0},
        {"443 ", 0},
        {"4,43", 0},
        {"", 0},
        {"-", 0},
        {"N/A", 0},
        {"1e3", 0},
        // beyond the range: the nearest limit
        {"9223372036854775807", 9223372036854775807LL},
        {"9223372036854775808", 9223372036854775807LL},
        {"99999999999999999999999", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto &[text, value] : cases)
        EXPECT_EQ(parseDecimalInt(text), value) << text;
}

TEST(TimestampText, OffsetAndZulu) {
    using namespace std::chrono;
    const auto t = system_clock::time_point(seconds(1740834309)); // 2025-03-01T13:05:09Z
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A TZ change takes effect only after tzset; under UTC the timestamp ends in Z, and the log
    // form uses slashes and no zone.
    EXPECT_EQ(timestampText(t), "2025-03-01T13:05:09Z");
    EXPECT_EQ(logTimeText(t), "2025/03/01 13:05:09");
    ::setenv("TZ", "Europe/Oslo", 1);
    ::tzset();
    EXPECT_EQ(timestampText(t), "2025-03-01T14:05:09+01:00");
    ::setenv("TZ", "America/St_Johns", 1);
    ::tzset();
    // A half-hour zone shows that the offset keeps its minutes, here -03:30.
    EXPECT_EQ(timestampText(t), "2025-03-01T09:35:09-03:30");
    ::unsetenv("TZ");
    ::tzset();
}

} // namespace
