#pragma once

// Rows of the PowerShell queries' JSON output. ConvertTo-Json writes a bare object for one row
// and an array for several; decodeJSONRows accepts both and matches keys to fields exactly, then
// without regard to letter case.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace parvel::capture {

// A field that may hold any JSON value. Numbers are held as doubles, as the tools' loosely
// typed values are read that way; a missing key leaves the field null. (Objects keep their keys in
// a tree: the insertion-ordered variant copies whole values when it grows, which recurses as
// deep as the value is nested.)
using JSONValue = nlohmann::json;

// Get-NetTCPConnection
struct psTCP {
    std::string Protocol; // not read
    std::string LocalAddress;
    JSONValue LocalPort;
    std::string RemoteAddress;
    JSONValue RemotePort;
    JSONValue State;
    JSONValue OwningProcess;
};

// Get-Process
struct psProc {
    std::int64_t Id = 0;
    std::string ProcessName;
    std::string Path;
};

// Get-NetAdapterStatistics
struct psAdapterStat {
    JSONValue ReceivedBytes;
    JSONValue SentBytes;
    std::string Name; // not read
};

template <class Row> struct JSONRows {
    std::vector<Row> rows;
    bool empty = false; // the output held nothing but white space
};

// Decodes the whole output or fails as a whole: malformed JSON (a NUL byte or a leading byte order
// mark included), trailing text, a value of the wrong kind for a text or integer field, or an
// element that is neither an object nor null.
// A field takes the key of its exact name or, when there is none, a key equal to it without
// regard to ASCII letter case; other keys are ignored.
// JSON null leaves text fields empty and integer fields 0; a null row has all fields empty.
template <class Row> std::expected<JSONRows<Row>, std::string> decodeJSONRows(std::string_view output);

// Text as a decimal integer (0 when it is not one), a number truncated toward zero (clamped to
// the 64-bit range), anything else 0.
std::int64_t toInt(const JSONValue &value);

// The default text form of a decoded value: text unchanged, numbers in their shortest form
// (5, 2.5, 1e+06), "true"/"false", "<nil>" for null.
std::string jsonValueText(const JSONValue &value);

} // namespace parvel::capture
