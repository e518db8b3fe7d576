/*
 * Applies the CSV quoting rules. A field is quoted only when csvNeedsQuotes finds a comma, quote
 * or line break, the exact field \., or white space as its first UTF-8 code point; quoting doubles
 * each inner quote. CsvWriter builds each record in a reused string, copies it into a buffer that
 * goes to the sink whenever it fills, and after the sink's first failure drops every later byte.
 */
#include "service/csv.h"

#include <cstdint>

namespace parvel::service {
namespace {

bool isUnicodeSpace(std::uint32_t cp) {
    switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

// The code point at the start of text, or U+FFFD when it is not valid UTF-8.
std::uint32_t firstCodePoint(std::string_view text) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = b(0);
    if (b0 < 0x80)
        return b0;
    // The lead byte sets the sequence length; a stray continuation byte, or a sequence cut short
    // by the end of text, gives U+FFFD.
    std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || text.size() < len)
        return 0xFFFD;
    // 0x7F >> len keeps the payload bits of the lead byte: for "é" (C3 A9) len is 2, C3 & 1F is 3,
    // and (3 << 6) | 0x29 gives 0xE9.
    std::uint32_t cp = b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0xFFFD;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    return cp;
}

} // namespace

bool csvNeedsQuotes(std::string_view field) {
    // Checked first because firstCodePoint reads the first byte without a size check.
    if (field.empty())
        return false;
    if (field == "\\.")
        return true;
    if (field.find_first_of(",\"\r\n") != std::string_view::npos)
        return true;
    return isUnicodeSpace(firstCodePoint(field));
}

void appendCsvField(std::string &out, std::string_view field) {
    if (!csvNeedsQuotes(field)) {
        out += field;
        return;
    }
    out += '"';
    for (char ch : field) {
        if (ch == '"')
            out += '"';
        out += ch;
    }
    out += '"';
}

CsvWriter::CsvWriter(Sink sink, std::size_t bufferSize) : sink_(std::move(sink)), capacity_(bufferSize) {
    buffer_.reserve(capacity_);
}

void CsvWriter::writeRecord(std::initializer_list<std::string_view> fields) {
    record_.clear();
    bool first = true;
    for (std::string_view field : fields) {
        if (!first)
            record_ += ',';
        first = false;
        // For fields "a" and "b,c" the record becomes a,"b,c" followed by LF.
        appendCsvField(record_, field);
    }
    record_ += '\n';
    put(record_);
}

void CsvWriter::put(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t room = capacity_ - buffer_.size();
        const std::size_t take = bytes.size() < room ? bytes.size() : room;
        buffer_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        // A record longer than the room left is split across flushes, so the sink receives
        // capacity-sized pieces.
        if (buffer_.size() == capacity_)
            flush();
    }
}

void CsvWriter::flush() {
    if (buffer_.empty())
        return;
    if (!failed_ && !sink_(buffer_.data(), buffer_.size()))
        failed_ = true;
    // The buffer is cleared even after a failure, so memory stays bounded while output is dropped.
    buffer_.clear();
}

} // namespace parvel::service
