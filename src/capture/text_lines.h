#pragma once

// Line-by-line reading of a tool's output, shared by the netstat readers.

#include <cstddef>
#include <string_view>
#include <vector>

namespace parvel::capture {

// A line that, with its line end, does not fit into this many bytes ends the reading.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Calls fn(line) for each line in order until fn returns false. A line feed ends a line and a
// carriage return just before it is dropped; a last line without a line feed counts. A line too
// long for kMaxLineBytes ends the reading quietly, the lines before it having been delivered.
template <class Fn> void forEachLine(std::string_view text, Fn &&fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        const std::size_t withEnd = (lf == std::string_view::npos ? end : end + 1) - start;
        if (withEnd > kMaxLineBytes)
            return;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!fn(line))
            return;
        if (lf == std::string_view::npos)
            return;
        start = lf + 1;
    }
}

// The fields of a line separated by runs of ASCII white space, as the netstat columns are.
inline std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !space(line[i]))
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

} // namespace parvel::capture
