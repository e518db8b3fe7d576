#pragma once

// Shared by the fuzz targets: the property check and the checks that what a parser produced
// still leaves the service's encoders with valid output.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/csv_reader.h"
#include "service/csv.h"
#include "service/json.h"
#include "service/records.h"

// A broken property stops the run at once, with the condition on standard error; libFuzzer then
// keeps the input that broke it.
#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "fuzz property broken: %s at %s:%d\n", #cond, __FILE__, __LINE__);          \
            __builtin_trap();                                                                                \
        }                                                                                                    \
    } while (0)

namespace parvel::fuzz {

inline std::string_view asText(const std::uint8_t *data, std::size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

// The same text with every line feed that has no carriage return before it given one, as the
// Windows tools end their lines.
inline std::string withCRLF(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

// Well-formed UTF-8 as a JSON reader demands it: no overlong forms, no surrogates, nothing
// beyond U+10FFFF.
inline bool validUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t len = b0 < 0x80           ? 1
                          : (b0 >> 5) == 0x6  ? 2
                          : (b0 >> 4) == 0xE  ? 3
                          : (b0 >> 3) == 0x1E ? 4
                                              : 0;
        if (len == 0 || i + len > text.size())
            return false;
        std::uint32_t cp = len == 1 ? b0 : b0 & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (b & 0x3F);
        }
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// A text member of the encoder's output read back: the same text when it was valid UTF-8,
// otherwise still valid (the encoder replaces the broken bytes).
inline void checkEncodedText(const nlohmann::json &member, const std::string &original) {
    FUZZ_CHECK(member.is_string());
    const auto &text = member.get_ref<const std::string &>();
    if (validUTF8(original))
        FUZZ_CHECK(text == original);
}

// A field as a CSV reader gives it back once written: inside quotes a CR LF pair reads as LF.
inline std::string csvReadForm(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\r' && i + 1 < field.size() && field[i + 1] == '\n')
            continue;
        out += field[i];
    }
    return out;
}

// The connections as the snapshot and the export carry them: the JSON array parses back with a
// strict reader and gives every field as it was; each CSV row reads back field for field.
inline void checkConnsEncode(const std::vector<Conn> &conns) {
    const auto encoded = service::connectionsJson(&conns);
    FUZZ_CHECK(encoded.has_value());
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(*encoded);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "encoded connections do not parse: %s\n", e.what());
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(doc.is_array() && doc.size() == conns.size());
    for (std::size_t i = 0; i < conns.size(); ++i) {
        const Conn &c = conns[i];
        const auto &o = doc[i];
        checkEncodedText(o.at("protocol"), c.Protocol);
        checkEncodedText(o.at("local"), c.Local);
        checkEncodedText(o.at("remote"), c.Remote);
        checkEncodedText(o.at("remote_ip"), c.RemoteIP);
        checkEncodedText(o.at("remote_port"), c.RemotePort);
        checkEncodedText(o.at("state"), c.State);
        checkEncodedText(o.at("program"), c.Program);
        FUZZ_CHECK(o.at("pid").is_number_integer() && o.at("pid").get<std::int64_t>() == c.PID);

        const std::string *fields[] = {&c.Protocol,   &c.Local, &c.Remote, &c.RemoteIP,
                                       &c.RemotePort, &c.State, &c.Program};
        std::string row;
        for (std::size_t k = 0; k < std::size(fields); ++k) {
            if (k)
                row += ',';
            service::appendCsvField(row, *fields[k]);
        }
        row += '\n';
        const auto records = capture::readCSV(row);
        FUZZ_CHECK(records.has_value() && records->size() == 1 && (*records)[0].size() == std::size(fields));
        for (std::size_t k = 0; k < std::size(fields); ++k)
            FUZZ_CHECK((*records)[0][k] == csvReadForm(*fields[k]));
    }
}

} // namespace parvel::fuzz
