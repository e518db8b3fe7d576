#include "capture/json_rows.h"

#include <algorithm>
#include <array>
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

// Reads the rows straight from the parser's events, without a document of the whole output: only
// a value that lands in an any-value field is built as a JSON value. The result is what decoding
// a whole document and then each row would give: a syntax error anywhere wins; otherwise the
// first failing row, and in it the first failing field in field order, names the error.
template <class Row> class RowReader {
public:
    static constexpr std::size_t kFields = std::size(RowFields<Row>::list);

    explicit RowReader(bool array) : array_(array) {}

    std::vector<Row> rows;
    std::string error;      // the first row's or field's failure
    std::string parseError; // malformed JSON

    bool null() { return scalar(JSONValue()); }
    bool boolean(bool v) { return scalar(JSONValue(v)); }
    bool number_integer(JSONValue::number_integer_t v) { return scalar(JSONValue(v)); }
    bool number_unsigned(JSONValue::number_unsigned_t v) { return scalar(JSONValue(v)); }
    bool number_float(JSONValue::number_float_t v, const std::string &) { return scalar(JSONValue(v)); }
    bool string(std::string &v) { return scalar(JSONValue(std::move(v))); }
    bool binary(JSONValue::binary_t &) { return scalar(JSONValue::binary({})); }

    bool start_object(std::size_t) { return open(JSONValue::value_t::object); }
    bool start_array(std::size_t) { return open(JSONValue::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string &k) {
        if (skipDepth_ > 0)
            return true;
        if (!build_.empty()) {
            member_ = &(*build_.back())[k];
            return true;
        }
        target_ = nullptr;
        for (std::size_t i = 0; i < kFields; ++i) {
            if (k == RowFields<Row>::list[i].name) {
                // A repeated key: the last value stands.
                exact_[i].has = true;
                exact_[i].value = JSONValue();
                target_ = &exact_[i].value;
                targetField_ = i;
                return true;
            }
        }
        for (std::size_t i = 0; i < kFields; ++i) {
            if (!equalFoldASCII(k, RowFields<Row>::list[i].name))
                continue;
            // Of several spellings the first in byte order stands, and of a repeated one the last.
            if (!folded_[i].has || k.compare(folded_[i].key) <= 0) {
                folded_[i].has = true;
                folded_[i].key = k;
                folded_[i].value = JSONValue();
                target_ = &folded_[i].value;
                targetField_ = i;
            }
            return true;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const JSONValue::exception &e) {
        parseError = std::string("json: ") + e.what();
        return false;
    }

private:
    struct Slot {
        bool has = false;
        std::string key;
        JSONValue value;
    };
    enum class Level { Outside, Rows, InRow };

    bool scalar(JSONValue &&v) {
        if (skipDepth_ > 0)
            return true;
        if (!build_.empty()) {
            place(std::move(v));
            return true;
        }
        if (level_ == Level::InRow) {
            if (target_)
                *target_ = std::move(v);
            target_ = nullptr;
            return true;
        }
        // A whole row that is not an object: null is a row with every field empty.
        rows.emplace_back();
        if (!v.is_null())
            fail(rowKindError(kindName(v)));
        return true;
    }

    bool open(JSONValue::value_t kind) {
        if (skipDepth_ > 0) {
            ++skipDepth_;
            return true;
        }
        if (!build_.empty()) {
            build_.push_back(place(JSONValue(kind)));
            return true;
        }
        if (level_ == Level::InRow) {
            if (!target_) {
                skipDepth_ = 1;
                return true;
            }
            *target_ = JSONValue(kind);
            // Only an any-value field keeps what a container holds; for the others its kind is
            // enough to name the failure.
            if (std::holds_alternative<JSONValue Row::*>(RowFields<Row>::list[targetField_].member))
                build_.push_back(target_);
            else
                skipDepth_ = 1;
            target_ = nullptr;
            return true;
        }
        if (level_ == Level::Outside && array_ && kind == JSONValue::value_t::array) {
            level_ = Level::Rows;
            return true;
        }
        rows.emplace_back();
        if (kind == JSONValue::value_t::object) {
            level_ = Level::InRow;
            return true;
        }
        fail(rowKindError("array"));
        skipDepth_ = 1;
        return true;
    }

    bool close() {
        if (skipDepth_ > 0) {
            --skipDepth_;
            return true;
        }
        if (!build_.empty()) {
            build_.pop_back();
            return true;
        }
        if (level_ == Level::InRow) {
            finishRow();
            level_ = array_ ? Level::Rows : Level::Outside;
        } else {
            level_ = Level::Outside;
        }
        return true;
    }

    // Puts a value into the container being built; returns where it now lives.
    JSONValue *place(JSONValue &&v) {
        JSONValue &parent = *build_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    void finishRow() {
        Row &row = rows.back();
        for (std::size_t i = 0; i < kFields; ++i) {
            Slot *slot = exact_[i].has ? &exact_[i] : folded_[i].has ? &folded_[i] : nullptr;
            if (slot && error.empty())
                fail(assign(row, RowFields<Row>::list[i], std::move(slot->value)));
            exact_[i].has = folded_[i].has = false;
        }
        target_ = nullptr;
    }

    static std::string rowKindError(const char *kind) {
        return "json: cannot read " + std::string(kind) + " as a " + std::string(RowFields<Row>::type) + " row";
    }

    void fail(std::string err) {
        if (error.empty())
            error = std::move(err);
    }

    bool array_;
    Level level_ = Level::Outside;
    std::array<Slot, kFields> exact_;
    std::array<Slot, kFields> folded_;
    JSONValue *target_ = nullptr; // where the value after the current key goes; none: skipped
    std::size_t targetField_ = 0;
    std::size_t skipDepth_ = 0;      // inside a value nobody keeps
    std::vector<JSONValue *> build_; // containers of a kept value, innermost last
    JSONValue *member_ = nullptr;    // the member the next value of an object being built fills
};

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
        RowReader<Row> reader(output.front() == '[');
        if (!JSONValue::sax_parse(output.begin(), output.end(), &reader))
            return std::unexpected(reader.parseError.empty() ? std::string("json: unreadable") : reader.parseError);
        if (!reader.error.empty())
            return std::unexpected(reader.error);
        result.rows = std::move(reader.rows);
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
