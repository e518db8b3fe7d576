#include "capture/json_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "capture/addresses.h"
#include "service/textform.h"

namespace parvel::capture {
namespace {

template <class Row>
using FieldMember = std::variant<std::string Row::*, std::int64_t Row::*, JSONValue Row::*>;

template <class Row> struct Field {
    std::string_view name;
    FieldMember<Row> member;
};

template <class Row> struct RowFields;

template <> struct RowFields<psTCP> {
    static constexpr std::string_view type = "psTCP";
    static constexpr Field<psTCP> list[] = {
        {"Protocol", &psTCP::Protocol},           {"LocalAddress", &psTCP::LocalAddress},
        {"LocalPort", &psTCP::LocalPort},         {"RemoteAddress", &psTCP::RemoteAddress},
        {"RemotePort", &psTCP::RemotePort},       {"State", &psTCP::State},
        {"OwningProcess", &psTCP::OwningProcess},
    };
};

template <> struct RowFields<psProc> {
    static constexpr std::string_view type = "psProc";
    static constexpr Field<psProc> list[] = {
        {"Id", &psProc::Id},
        {"ProcessName", &psProc::ProcessName},
        {"Path", &psProc::Path},
    };
};

template <> struct RowFields<psAdapterStat> {
    static constexpr std::string_view type = "psAdapterStat";
    static constexpr Field<psAdapterStat> list[] = {
        {"ReceivedBytes", &psAdapterStat::ReceivedBytes},
        {"SentBytes", &psAdapterStat::SentBytes},
        {"Name", &psAdapterStat::Name},
    };
};

bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

const char *kindName(const JSONValue &v) {
    switch (v.type()) {
    case JSONValue::value_t::null:
        return "null";
    case JSONValue::value_t::boolean:
        return "bool";
    case JSONValue::value_t::string:
        return "string";
    case JSONValue::value_t::array:
        return "array";
    case JSONValue::value_t::object:
        return "object";
    default:
        return "number";
    }
}

template <class Row> std::string fieldError(const Field<Row> &f, const JSONValue &v, const char *want) {
    return "json: cannot read " + std::string(kindName(v)) + " into " + std::string(RowFields<Row>::type) +
           "." + std::string(f.name) + " of type " + want;
}

// Stores one value; the value is moved, never copied, so a deeply nested value costs nothing.
template <class Row> std::string assign(Row &row, const Field<Row> &f, JSONValue &&v) {
    if (auto text = std::get_if<std::string Row::*>(&f.member)) {
        if (v.is_null())
            row.*(*text) = std::string();
        else if (v.is_string())
            row.*(*text) = std::move(v.template get_ref<std::string &>());
        else
            return fieldError(f, v, "string");
    } else if (auto integer = std::get_if<std::int64_t Row::*>(&f.member)) {
        if (v.is_null())
            row.*(*integer) = 0;
        else if (v.is_number_integer() && !v.is_number_unsigned())
            row.*(*integer) = v.template get<std::int64_t>();
        else if (v.is_number_unsigned() &&
                 v.template get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            row.*(*integer) = static_cast<std::int64_t>(v.template get<std::uint64_t>());
        else
            return fieldError(f, v, "int64");
    } else {
        auto any = std::get<JSONValue Row::*>(f.member);
        if (v.is_number())
            row.*any = JSONValue(v.template get<double>());
        else
            row.*any = std::move(v);
    }
    return {};
}

template <class Row> std::string decodeRow(JSONValue &&value, Row &row) {
    if (value.is_null())
        return {};
    if (!value.is_object())
        return "json: cannot read " + std::string(kindName(value)) + " as a " +
               std::string(RowFields<Row>::type) + " row";
    auto &members = value.get_ref<JSONValue::object_t &>();
    for (const auto &f : RowFields<Row>::list) {
        auto it = members.find(std::string(f.name));
        if (it == members.end())
            it = std::find_if(members.begin(), members.end(),
                              [&](const auto &member) { return equalFoldASCII(member.first, f.name); });
        if (it == members.end())
            continue;
        if (auto err = assign(row, f, std::move(it->second)); !err.empty())
            return err;
    }
    return {};
}

} // namespace

template <class Row> std::expected<JSONRows<Row>, std::string> decodeJSONRows(std::string_view output) {
    JSONRows<Row> result;
    // The JSON reader takes a NUL byte for the end of its input, so whatever followed one would
    // pass unread. No JSON text holds a NUL byte.
    if (const std::size_t nul = output.find('\0'); nul != std::string_view::npos)
        return std::unexpected("json: invalid character NUL at offset " + std::to_string(nul));
    output = trimSpace(output);
    if (output.empty()) {
        result.empty = true;
        return result;
    }
    // The JSON reader skips a leading byte order mark, but the choice between an array and a bare
    // object is made on the first byte; a mark is no JSON, so it fails whatever follows it.
    if (output.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(std::string("json: invalid character U+FEFF (byte order mark) at the start"));
    try {
        JSONValue doc = JSONValue::parse(output.begin(), output.end());
        if (output.front() == '[') {
            if (!doc.is_array())
                return std::unexpected(std::string("json: expected an array"));
            result.rows.resize(doc.size());
            for (std::size_t i = 0; i < doc.size(); ++i)
                if (auto err = decodeRow(std::move(doc[i]), result.rows[i]); !err.empty())
                    return std::unexpected(err);
        } else {
            result.rows.resize(1);
            if (auto err = decodeRow(std::move(doc), result.rows[0]); !err.empty())
                return std::unexpected(err);
        }
    } catch (const std::exception &e) {
        return std::unexpected(std::string("json: ") + e.what());
    }
    return result;
}

template std::expected<JSONRows<psTCP>, std::string> decodeJSONRows<psTCP>(std::string_view);
template std::expected<JSONRows<psProc>, std::string> decodeJSONRows<psProc>(std::string_view);
template std::expected<JSONRows<psAdapterStat>, std::string> decodeJSONRows<psAdapterStat>(std::string_view);

std::int64_t toInt(const JSONValue &value) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    switch (value.type()) {
    case JSONValue::value_t::string:
        return service::parseDecimalInt(value.get_ref<const std::string &>());
    case JSONValue::value_t::number_integer:
        return value.get<std::int64_t>();
    case JSONValue::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(u);
    }
    case JSONValue::value_t::number_float: {
        const double d = value.get<double>();
        if (std::isnan(d))
            return 0;
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (d >= 9223372036854775808.0)
            return max;
        if (d <= -9223372036854775808.0)
            return min;
        return static_cast<std::int64_t>(d);
    }
    default:
        return 0;
    }
}

std::string jsonValueText(const JSONValue &value) {
    switch (value.type()) {
    case JSONValue::value_t::string:
        return value.get_ref<const std::string &>();
    case JSONValue::value_t::number_integer:
    case JSONValue::value_t::number_unsigned:
    case JSONValue::value_t::number_float:
        return service::defaultRealText(value.get<double>());
    case JSONValue::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case JSONValue::value_t::null:
        return "<nil>";
    case JSONValue::value_t::array:
        // Never met in the fields read this way; a fixed text avoids walking a value of any depth.
        return "[array]";
    default:
        return "[object]";
    }
}

} // namespace parvel::capture
