// Get-NetAdapterStatistics output: decodeJSONRows<psAdapterStat>, then the summed counters.

#include <limits>

#include "capture/addresses.h"
#include "capture/json_rows.h"
#include "capture/traffic.h"
#include "fuzz_support.h"

using namespace parvel;
using namespace parvel::capture;

namespace {

// 128-bit arithmetic for the reference sums, where nothing can overflow.
__extension__ typedef __int128 Wide;

// A running sum that stays at the nearest 64-bit limit once it passes it, computed wide.
std::int64_t clampedSum(std::int64_t sum, std::int64_t add) {
    const Wide wide = static_cast<Wide>(sum) + add;
    if (wide > std::numeric_limits<std::int64_t>::max())
        return std::numeric_limits<std::int64_t>::max();
    if (wide < std::numeric_limits<std::int64_t>::min())
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(wide);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    const auto decoded = decodeJSONRows<psAdapterStat>(input);
    if (!decoded) {
        FUZZ_CHECK(decoded.error().starts_with("json: "));
        return 0;
    }
    FUZZ_CHECK(decoded->empty == trimSpace(input).empty());
    FUZZ_CHECK(!decoded->empty || decoded->rows.empty());

    std::int64_t rx = 0, tx = 0;
    for (const psAdapterStat &row : decoded->rows) {
        rx = clampedSum(rx, toInt(row.ReceivedBytes));
        tx = clampedSum(tx, toInt(row.SentBytes));
    }
    const auto counters = countersFromRows(decoded->rows);
    // Counters only when at least one sum is above zero, and then exactly the sums.
    FUZZ_CHECK(counters.has_value() == (rx > 0 || tx > 0));
    if (counters)
        FUZZ_CHECK(counters->received == rx && counters->sent == tx);
    return 0;
}
