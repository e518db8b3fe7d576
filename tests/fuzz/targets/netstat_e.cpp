// netstat -e output: the counter pattern, parseCounter and the line rule of the fallback.

#include <limits>

#include "capture/addresses.h"
#include "capture/text_lines.h"
#include "capture/traffic.h"
#include "fuzz_support.h"

using namespace parvel;
using namespace parvel::capture;

namespace {

// 128-bit arithmetic for the reference results, where nothing can overflow.
__extension__ typedef __int128 Wide;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool inRun(char c) {
    return isDigit(c) || c == '.' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// parseCounter's rule worked out on 128 bits: separators dropped, an optional sign, digits only,
// within the signed 64-bit range.
std::optional<std::int64_t> referenceCounter(std::string_view text) {
    std::string rest;
    for (char c : text)
        if (c != ',' && c != '.' && c != ' ' && c != '\t')
            rest += c;
    bool negative = false;
    std::size_t i = 0;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        i = 1;
    }
    if (i == rest.size())
        return std::nullopt;
    Wide value = 0;
    for (; i < rest.size(); ++i) {
        if (!isDigit(rest[i]))
            return std::nullopt;
        value = value * 10 + (rest[i] - '0');
        if (value > static_cast<Wide>(std::numeric_limits<std::int64_t>::max()) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int64_t>::max() || value < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    FUZZ_CHECK(parseCounter(input) == referenceCounter(input));

    std::optional<ByteCounters> firstQualifying;
    forEachLine(input, [&](std::string_view line) {
        line = trimSpace(line);
        const auto matches = counterPattern.findAll(line);
        // Matches are the maximal runs that begin with a digit, left to right: every digit of
        // the line lies in one, and none can be extended.
        std::size_t at = 0, digits = 0;
        for (std::string_view m : matches) {
            FUZZ_CHECK(!m.empty() && isDigit(m.front()));
            const auto start = static_cast<std::size_t>(m.data() - line.data());
            FUZZ_CHECK(start >= at);
            for (std::size_t k = at; k < start; ++k)
                FUZZ_CHECK(!isDigit(line[k]));
            for (char c : m) {
                FUZZ_CHECK(inRun(c));
                digits += isDigit(c);
            }
            at = start + m.size();
            FUZZ_CHECK(at == line.size() || !inRun(line[at]));
            FUZZ_CHECK(parseCounter(m) == referenceCounter(m));
        }
        std::size_t lineDigits = 0;
        for (char c : line)
            lineDigits += isDigit(c);
        FUZZ_CHECK(digits == lineDigits);

        if (!firstQualifying && matches.size() >= 2) {
            const auto rx = parseCounter(matches[0]);
            const auto tx = parseCounter(matches[1]);
            if (rx && tx && (*rx > 0 || *tx > 0))
                firstQualifying = ByteCounters{*rx, *tx};
        }
        return true;
    });

    // The fallback's answer is the first line with two readable counters, one of them above zero.
    const auto counters = countersFromNetstatE(input);
    FUZZ_CHECK(counters.has_value() == firstQualifying.has_value());
    if (counters)
        FUZZ_CHECK(counters->received == firstQualifying->received &&
                   counters->sent == firstQualifying->sent);
    // Line ends of either form give the same counters.
    const auto crlf = countersFromNetstatE(fuzz::withCRLF(input));
    FUZZ_CHECK(crlf.has_value() == counters.has_value());
    if (crlf)
        FUZZ_CHECK(crlf->received == counters->received && crlf->sent == counters->sent);
    return 0;
}
