// Get-Process output: decodeJSONRows<psProc>, then the process map built from the rows.

#include <map>

#include "capture/addresses.h"
#include "capture/json_rows.h"
#include "capture/process_map.h"
#include "fuzz_support.h"

using namespace parvel;
using namespace parvel::capture;

namespace {

bool endsWithExeAnyCase(std::string_view name) {
    if (name.size() < 4)
        return false;
    std::string tail(name.substr(name.size() - 4));
    for (char &c : tail)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return tail == ".exe";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    const auto decoded = decodeJSONRows<psProc>(input);
    if (!decoded) {
        FUZZ_CHECK(decoded.error().starts_with("json: "));
        return 0;
    }
    FUZZ_CHECK(decoded->empty == trimSpace(input).empty());
    FUZZ_CHECK(!decoded->empty || decoded->rows.empty());

    const ProcessMap map = processMapFromRows(decoded->rows);
    FUZZ_CHECK(map.size() <= decoded->rows.size());
    // The last row of each Id names it.
    std::map<std::int64_t, const psProc *> last;
    for (const psProc &row : decoded->rows)
        last[row.Id] = &row;
    FUZZ_CHECK(last.size() == map.size());
    for (const auto &[id, row] : last) {
        const auto it = map.find(id);
        FUZZ_CHECK(it != map.end());
        const std::string &name = it->second;
        FUZZ_CHECK(name == programNameOf(*row));
        // Names are executable file names: empty, or ending in .exe in some letter case, and
        // beginning with the process name or the path's last component.
        FUZZ_CHECK(name.empty() || endsWithExeAnyCase(name));
        const std::string base = row->ProcessName.empty() ? windowsBaseName(row->Path) : row->ProcessName;
        FUZZ_CHECK(name.starts_with(base));
        FUZZ_CHECK(name.empty() == base.empty());
    }
    for (const psProc &row : decoded->rows) {
        const std::string base = windowsBaseName(row.Path);
        FUZZ_CHECK(base.find_first_of("\\/") == std::string::npos);
        FUZZ_CHECK(row.Path.find(base) != std::string::npos);
    }
    return 0;
}
