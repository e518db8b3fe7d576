// tasklist /fo csv /nh output: the strict CSV reader and the process map built from its records.

#include <map>

#include "capture/addresses.h"
#include "capture/csv_reader.h"
#include "capture/process_map.h"
#include "fuzz_support.h"
#include "service/csv.h"
#include "service/textform.h"

using namespace parvel;
using namespace parvel::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    const auto records = readCSV(input);
    const ProcessMap map = processMapFromTasklistCSV(input);
    // Line ends of either form read the same, inside quoted fields too.
    const auto crlf = readCSV(fuzz::withCRLF(input));
    FUZZ_CHECK(crlf.has_value() == records.has_value());
    if (records)
        FUZZ_CHECK(*crlf == *records);
    if (!records) {
        // A malformed output gives no names at all, never a part of them.
        FUZZ_CHECK(records.error().starts_with("csv: line "));
        FUZZ_CHECK(map.empty());
        return 0;
    }

    // What was read, written again with the service's CSV writer, reads back the same. A record
    // of one empty field is written as an empty line, which a reader skips.
    std::string written;
    std::vector<CSVRecord> expected;
    for (const CSVRecord &record : *records) {
        FUZZ_CHECK(!record.empty());
        if (record.size() == 1 && record[0].empty())
            continue;
        CSVRecord readForm;
        for (std::size_t k = 0; k < record.size(); ++k) {
            if (k)
                written += ',';
            service::appendCsvField(written, record[k]);
            readForm.push_back(fuzz::csvReadForm(record[k]));
        }
        written += '\n';
        expected.push_back(std::move(readForm));
    }
    const auto reread = readCSV(written);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(*reread == expected);

    // The map: the last record of each PID names it with its first field, unchanged.
    std::map<std::int64_t, std::string> last;
    for (const CSVRecord &record : *records)
        if (record.size() >= 2)
            last[service::parseDecimalInt(trimSpace(record[1]))] = record[0];
    FUZZ_CHECK(last.size() == map.size());
    for (const auto &[pid, name] : last) {
        const auto it = map.find(pid);
        FUZZ_CHECK(it != map.end() && it->second == name);
    }
    return 0;
}
