/*
 * Reads CSV text in one pass over an index, keeping no state between calls. The outer loop skips
 * empty lines and starts one record per line. The inner loop reads quoted or bare fields, moving
 * past each comma, until a record end. lineOf exists only to place errors.
 */
#include "capture/csv_reader.h"

namespace parvel::capture {
namespace {

// Position in the input as "line N" for error texts (1-based, counting line feeds).
std::string lineOf(std::string_view text, std::size_t pos) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < pos && i < text.size(); ++i)
        if (text[i] == '\n')
            ++line;
    return "line " + std::to_string(line);
}

} // namespace

std::expected<std::vector<CSVRecord>, std::string> readCSV(std::string_view text) {
    std::vector<CSVRecord> records;
    std::size_t i = 0;
    const std::size_t n = text.size();
    // A lone CR counts as a record end only at the very end of input; elsewhere it is field text.
    auto atRecordEnd = [&](std::size_t p) {
        return p >= n || text[p] == '\n' || (text[p] == '\r' && (p + 1 >= n || text[p + 1] == '\n'));
    };
    auto skipRecordEnd = [&](std::size_t p) {
        if (p < n && text[p] == '\r')
            ++p;
        if (p < n && text[p] == '\n')
            ++p;
        return p;
    };
    while (i < n) {
        // A line of only spaces is not empty here and becomes a one-field record.
        if (atRecordEnd(i)) { // an empty line
            i = skipRecordEnd(i);
            continue;
        }
        CSVRecord record;
        for (;;) {
            std::string field;
            if (i < n && text[i] == '"') {
                // The opening quote's position is kept so an unclosed field is reported at the
                // line where it began.
                const std::size_t open = i++;
                for (;;) {
                    if (i >= n)
                        return std::unexpected("csv: " + lineOf(text, open) + ": quoted field not closed");
                    const char c = text[i];
                    if (c == '"') {
                        if (i + 1 < n && text[i + 1] == '"') {
                            field += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    // A line end inside quotes belongs to the field, CRLF read as LF.
                    if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
                        field += '\n';
                        i += 2;
                        continue;
                    }
                    field += c;
                    ++i;
                }
                // After the closing quote only a comma, a record end or the end of input may
                // follow, so the text "a"b, quotes included, fails.
                if (!(i >= n || text[i] == ',' || atRecordEnd(i)))
                    return std::unexpected("csv: " + lineOf(text, i) +
                                           ": extraneous or missing \" in quoted field");
            } else {
                while (i < n && text[i] != ',' && !atRecordEnd(i)) {
                    if (text[i] == '"')
                        return std::unexpected("csv: " + lineOf(text, i) + ": bare \" in unquoted field");
                    field += text[i++];
                }
            }
            record.push_back(std::move(field));
            // A trailing comma opens one more field, so "a,\n" reads as the record ("a", "").
            if (i < n && text[i] == ',') {
                ++i;
                continue;
            }
            i = skipRecordEnd(i);
            break;
        }
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace parvel::capture
