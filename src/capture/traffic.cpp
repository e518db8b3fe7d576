/*
 * Reads the machine's cumulative byte counters through Get-NetAdapterStatistics or, when that
 * fails, netstat -e, and turns two successive readings into download and upload rates in the
 * shared live state. collectInterfaceCounters runs the children without holding any lock.
 * recordTrafficSample then takes stateMu, compares the new totals with prevRx, prevTx and
 * prevSampleTime, and updates those for the next call. countersFromRows, countersFromNetstatE and
 * parseCounter do the parsing without any I/O.
 */
#include "capture/traffic.h"

#include <limits>
#include <mutex>

#include "capture/addresses.h"
#include "capture/runner.h"
#include "capture/text_lines.h"

namespace parvel::capture {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool inCounterRun(char c) {
    // A vertical tab is not part of the run, which matches the header's set of blanks.
    return isDigit(c) || c == '.' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Sums that cannot fit stay at the nearest limit rather than wrapping.
std::int64_t addClamped(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // Overflow can only happen when both values share a sign, so the sign of b picks which limit
    // is returned.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// A difference of two 64-bit counters, wrapping as the machine's integers do.
std::int64_t difference(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Truncates toward zero, keeping results beyond the 64-bit range at the nearest limit.
std::int64_t truncated(double v) {
    // Only NaN compares unequal to itself, and it gives 0.
    if (!(v == v))
        return 0;
    // The bound 2^63 is exactly representable as a double while the int64 maximum is not. Past
    // these two tests, the cast below is always in range.
    if (v >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

} // namespace

std::vector<std::string_view> CounterPattern::findAll(std::string_view line) const {
    std::vector<std::string_view> matches;
    std::size_t i = 0;
    while (i < line.size()) {
        if (!isDigit(line[i])) {
            ++i;
            continue;
        }
        // A match starts at a digit and runs over digits, separators and blanks. So "12 34x5"
        // gives "12 34" and "5".
        const std::size_t start = i++;
        while (i < line.size() && inCounterRun(line[i]))
            ++i;
        matches.push_back(line.substr(start, i - start));
    }
    return matches;
}

std::optional<std::int64_t> parseCounter(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text)
        if (c != ',' && c != '.' && c != ' ' && c != '\t')
            digits += c;
    std::string_view rest = digits;
    bool negative = false;
    // Separators are dropped first, so a sign may stand after them, as in " -5". A second sign is
    // then not a digit and fails.
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty())
        return std::nullopt;
    // Accumulate toward the negative side so that the minimum itself is readable.
    std::int64_t value = 0;
    for (char c : rest) {
        if (!isDigit(c))
            return std::nullopt;
        // Each step multiplies by ten and subtracts the digit. "1,234" builds -1234 and returns
        // 1234. "-9223372036854775808" fits, while its positive counterpart fails below.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
            return std::nullopt;
    }
    if (negative)
        return value;
    if (value == std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return -value;
}

std::optional<ByteCounters> countersFromRows(const std::vector<psAdapterStat> &rows) {
    ByteCounters c;
    for (const auto &row : rows) {
        // The adapters' counters are summed. toInt gives 0 for a missing or non-numeric counter.
        c.received = addClamped(c.received, toInt(row.ReceivedBytes));
        c.sent = addClamped(c.sent, toInt(row.SentBytes));
    }
    // All-zero totals, or no rows at all, count as no reading, so the netstat fallback is tried.
    if (c.received > 0 || c.sent > 0)
        return c;
    return std::nullopt;
}

std::optional<ByteCounters> countersFromNetstatE(std::string_view output) {
    std::optional<ByteCounters> found;
    forEachLine(output, [&](std::string_view line) {
        line = trimSpace(line);
        if (line.empty())
            return true;
        const auto matches = counterPattern.findAll(line);
        if (matches.size() < 2)
            return true;
        const auto rx = parseCounter(matches[0]);
        const auto tx = parseCounter(matches[1]);
        // The first line whose first two matches both parse and are not both zero gives the
        // reading and ends the scan.
        if (rx && tx && (*rx > 0 || *tx > 0)) {
            found = ByteCounters{*rx, *tx};
            return false;
        }
        return true;
    });
    return found;
}

std::optional<ByteCounters> collectAdapterStatsPS() {
    const auto output = runPowerShell(kAdapterStatsScript);
    if (!output)
        return std::nullopt;
    const auto rows = decodeJSONRows<psAdapterStat>(*output);
    // Empty output is a failure, just as malformed JSON is.
    if (!rows || rows->empty)
        return std::nullopt;
    return countersFromRows(rows->rows);
}

std::optional<ByteCounters> collectNetstatE() {
    const auto output = runCmd(kNetstatECommand);
    if (!output)
        return std::nullopt;
    return countersFromNetstatE(*output);
}

std::optional<CounterReading> collectInterfaceCounters() {
    if (const auto ps = collectAdapterStatsPS())
        return CounterReading{*ps, kTrafficPowerShell};
    if (const auto ns = collectNetstatE())
        return CounterReading{*ns, kTrafficNetstat};
    return std::nullopt;
}

void recordTrafficSample(tracking::LiveState &state, const std::optional<CounterReading> &reading,
                         SampleTime now) {
    std::unique_lock lock(state.stateMu);
    auto &t = state.liveTraffic;
    // A failed reading changes only the method texts. Rates, totals and the previous sample stay
    // as they were, so the next good reading is compared with the last good one.
    if (!reading) {
        t.Mode = kTrafficUnavailable;
        state.liveCapture.TrafficMethod = kTrafficUnavailable;
        return;
    }
    const auto [rx, tx] = reading->counters;
    // A rate needs an earlier sample and counters that did not go down. A first reading, or a
    // counter that went down, zeroes the rates instead.
    if (state.prevSampleTime && rx >= state.prevRx && tx >= state.prevTx) {
        const std::int64_t elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.mono - *state.prevSampleTime).count();
        // Whole seconds and the remainder are converted separately, so a large nanosecond count
        // keeps its fraction: 2,500,000,000 ns gives 2 + 0.5 = 2.5 s.
        const double seconds =
            static_cast<double>(elapsed / 1'000'000'000) + static_cast<double>(elapsed % 1'000'000'000) / 1e9;
        // When no time has elapsed, the previous rates are kept. For example, 5,000,000 more bytes
        // received over 2.5 s gives DownloadBps 2,000,000 and SampleSeconds 2.
        if (seconds > 0) {
            t.DownloadBps = truncated(static_cast<double>(difference(rx, state.prevRx)) / seconds);
            t.UploadBps = truncated(static_cast<double>(difference(tx, state.prevTx)) / seconds);
            t.SampleSeconds = truncated(seconds);
        }
    } else {
        t.DownloadBps = 0;
        t.UploadBps = 0;
        t.SampleSeconds = 0;
    }
    // Totals and the previous sample are updated on every good reading, whether or not a rate was
    // computed.
    t.TotalDownloaded = rx;
    t.TotalUploaded = tx;
    t.Mode = reading->method;
    state.liveCapture.TrafficMethod = reading->method;
    state.prevRx = rx;
    state.prevTx = tx;
    state.prevSampleTime = now.mono;
}

void updateTrafficStats(tracking::LiveState &state, SampleTime now) {
    // The children run before the lock is taken.
    const auto reading = collectInterfaceCounters();
    recordTrafficSample(state, reading, now);
}

} // namespace parvel::capture
