/*
 * Checks decodeJSONRows, which turns JSON text into typed rows (psProc, psTCP, psAdapterStat), and
 * the toInt and jsonValueText readers for fields that keep a raw JSON value. Each result is first
 * tested as a boolean. On success its rows and empty flag are read; on failure its error() text is
 * read. The cases cover blank text, a bare object against an array, how keys are matched, nulls,
 * containers in raw-value fields, how failures are named, and very large or deeply nested input.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "capture/json_rows.h"

using namespace parvel::capture;

namespace {

TEST(DecodeJSONRows, EmptyBareObjectAndArray) {
    // Whitespace alone, CR and LF included, is not an error. It decodes to no rows with the empty
    // flag set, which marks that nothing was printed at all.
    for (const char *blank : {"", "  ", "\r\n\r\n", " \t\r\n "}) {
        const auto r = decodeJSONRows<psProc>(blank);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->empty);
        EXPECT_TRUE(r->rows.empty());
    }

    // An explicit empty array also gives zero rows, but empty stays false, so a caller can tell
    // "[]" apart from no output.
    const auto none = decodeJSONRows<psProc>("[]\r\n");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->empty);
    EXPECT_TRUE(none->rows.empty());

    // A bare object, not wrapped in an array, counts as one row. The doubled backslashes in the
    // raw string are JSON escapes and come out single in Path.
    const auto one =
        decodeJSONRows<psProc>(R"({"Id":812,"ProcessName":"chrome","Path":"C:\\x\\chrome.exe"})");
    ASSERT_TRUE(one) << one.error();
    ASSERT_EQ(one->rows.size(), 1u);
    EXPECT_EQ(one->rows[0].Id, 812);
    EXPECT_EQ(one->rows[0].ProcessName, "chrome");
    EXPECT_EQ(one->rows[0].Path, "C:\\x\\chrome.exe");

    // Blank lines before the array are skipped, and rows keep array order, so index 2 holds Id 3.
    const auto several = decodeJSONRows<psProc>("\r\n\r\n[{\"Id\":1},{\"Id\":2},{\"Id\":3}]\r\n");
    ASSERT_TRUE(several) << several.error();
    ASSERT_EQ(several->rows.size(), 3u);
    EXPECT_EQ(several->rows[2].Id, 3);
}

TEST(DecodeJSONRows, KeysMatchExactlyThenWithoutCase) {
    // With no exact spelling present, keys match without case. An unknown key holding nested
    // containers (Extra) is skipped and does not disturb the fields after it.
    const auto r = decodeJSONRows<psTCP>(
        R"({"remoteaddress":"203.0.113.7","REMOTEPORT":443,"Extra":[1,{"a":2}],"localAddress":"10.0.0.8"})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rows[0].RemoteAddress, "203.0.113.7");
    EXPECT_EQ(toInt(r->rows[0].RemotePort), 443);
    EXPECT_EQ(r->rows[0].LocalAddress, "10.0.0.8");

    // The exact spelling wins over another one, wherever it stands.
    for (const char *text : {R"({"state":"a","State":"b"})", R"({"State":"b","state":"a"})"}) {
        const auto both = decodeJSONRows<psTCP>(text);
        ASSERT_TRUE(both) << both.error();
        EXPECT_EQ(jsonValueText(both->rows[0].State), "b") << text;
    }

    // Several other spellings: the first in byte order; a repeated key: its last value.
    const std::pair<const char *, std::string> picks[] = {
        {R"({"STATE":"upper","state":"lower"})", "upper"},
        {R"({"state":"lower","STATE":"upper"})", "upper"},
        {R"({"state":"one","StAtE":"mixed","state":"two"})", "mixed"},
        {R"({"State":"one","state":"x","State":"two"})", "two"},
        {R"({"state":"one","state":"two"})", "two"},
    };
    // Uppercase letters sort before lowercase in byte order, so "STATE" beats "state" in either
    // position, and "StAtE" beats "state" because 'A' is 0x41 and 'a' is 0x61. A repeated exact
    // "State" keeps its last value, and a repeated lone "state" does too.
    for (const auto &[text, want] : picks) {
        const auto r = decodeJSONRows<psTCP>(text);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(jsonValueText(r->rows[0].State), want) << text;
    }

    // Case folding applies to the integer Id as well as to text fields.
    const auto id = decodeJSONRows<psProc>(R"({"ID":7,"processname":"x"})");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->rows[0].Id, 7);
    EXPECT_EQ(id->rows[0].ProcessName, "x");
}

TEST(DecodeJSONRows, NullsGiveEmptyFields) {
    // A null array element gives a default row, and null field values leave text empty and Id at 0
    // instead of failing.
    const auto r = decodeJSONRows<psProc>(R"([null,{"Id":null,"ProcessName":null,"Path":null},{"Id":5}])");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->rows.size(), 3u);
    for (const auto &row : r->rows) {
        EXPECT_TRUE(row.ProcessName.empty());
        EXPECT_TRUE(row.Path.empty());
    }
    EXPECT_EQ(r->rows[0].Id, 0);
    EXPECT_EQ(r->rows[1].Id, 0);
    EXPECT_EQ(r->rows[2].Id, 5);

    // A top-level null still yields one row, and its raw-value State holds JSON null.
    const auto top = decodeJSONRows<psTCP>("null");
    ASSERT_TRUE(top) << top.error();
    ASSERT_EQ(top->rows.size(), 1u);
    EXPECT_TRUE(top->rows[0].State.is_null());
}

TEST(DecodeJSONRows, AnyValueFieldsKeepWhatTheJSONHolds) {
    // Raw-value fields accept any JSON type and convert only when read. The string "80" reads as
    // 80, and 443.9 is truncated to 443 by toInt.
    const auto r = decodeJSONRows<psTCP>(
        R"({"LocalPort":"80","RemotePort":443.9,"State":5,"OwningProcess":null,"Protocol":"TCP"})");
    ASSERT_TRUE(r) << r.error();
    const auto &row = r->rows[0];
    EXPECT_EQ(toInt(row.LocalPort), 80);
    EXPECT_EQ(toInt(row.RemotePort), 443);
    EXPECT_EQ(jsonValueText(row.State), "5");
    EXPECT_TRUE(row.State.is_number_float()); // numbers are held as doubles
    EXPECT_EQ(toInt(row.OwningProcess), 0);
    // Null reads as 0 through toInt but prints as "<nil>" through jsonValueText.
    EXPECT_EQ(jsonValueText(row.OwningProcess), "<nil>");

    // Containers are kept whole, also in rows of an array and beside keys nobody reads.
    const auto nested = decodeJSONRows<psTCP>(
        R"([{"Skip":{"State":1},"State":{"a":[1,{"b":null}],"a":[2]},"LocalPort":[true,"x",{}]},{"State":[]}])");
    // The duplicate "a" inside State keeps its last value [2], the same rule as for row keys. The
    // State nested under Skip is not taken for the row's own State.
    ASSERT_TRUE(nested) << nested.error();
    ASSERT_EQ(nested->rows.size(), 2u);
    EXPECT_EQ(nested->rows[0].State, JSONValue::parse(R"({"a":[2]})"));
    EXPECT_EQ(nested->rows[0].LocalPort, JSONValue::parse(R"([true,"x",{}])"));
    EXPECT_EQ(nested->rows[1].State, JSONValue::array());
}

TEST(DecodeJSONRows, AnyFailureFailsTheWholeDecode) {
    const std::string tcpCases[] = {
        "[{\"RemoteAddress\":\"1.2.3.4\"},{\"RemoteAddress\":\"5.6.7.8\"}", // truncated array
        "{",
        "{}x",
        "{} {}",
        "[{}],",
        "[1]",
        "[[]]",
        "[\"row\"]",
        "5",
        "\"text\"",
        "true",
        "{\"RemoteAddress\":5}",                                   // number for a text field
        "[{\"RemoteAddress\":\"1.2.3.4\"},{\"LocalAddress\":[]}]", // a later row spoils all
        "{\"RemotePort\":1e400}",                                  // beyond a double
        "{\"ProcessName\":\"\xff\"}x",
        std::string("\0\1\2garbage", 10),
        "<html>error</html>",
        "{'RemoteAddress':'1.2.3.4'}",
        // The JSON reader takes a NUL byte for the end of the text; what follows it is still
        // text after the value.
        std::string("{\"RemoteAddress\":\"1.2.3.4\"}\0{\"RemoteAddress\":\"5.6.7.8\"}", 55),
        std::string("[{\"RemoteAddress\":\"1.2.3.4\"}]\0\0\xff garbage", 40),
        std::string("{}\0", 3),
        // A byte order mark is no JSON, whichever value follows it.
        "\xEF\xBB\xBF{\"RemoteAddress\":\"1.2.3.4\"}",
        "\r\n\xEF\xBB\xBF[{\"RemoteAddress\":\"1.2.3.4\"}]",
    };
    // Each text must fail. The cases include text after the value, array elements or top-level
    // values that are not objects, a wrong JSON type for a text field, a number beyond double
    // range, trailing bytes after a NUL, and a leading byte order mark.
    for (const auto &text : tcpCases) {
        const auto r = decodeJSONRows<psTCP>(text);
        EXPECT_FALSE(r) << text;
    }
    // Which failure is named: malformed JSON anywhere, else the first failing row, and in it the
    // first failing field in field order, whatever the order of the keys.
    const std::pair<const char *, const char *> named[] = {
        {R"({"RemoteAddress":6,"LocalAddress":5})", "json: cannot read number into psTCP.LocalAddress of type string"},
        {R"([{"RemoteAddress":true},{"LocalAddress":5}])", "json: cannot read bool into psTCP.RemoteAddress of type string"},
        {R"([null,"x",{"LocalAddress":5}])", "json: cannot read string as a psTCP row"},
        {R"([{"LocalAddress":{"a":1}},[1]])", "json: cannot read object into psTCP.LocalAddress of type string"},
    };
    // In the first case the keys are in the order RemoteAddress then LocalAddress, yet
    // LocalAddress is named, so it comes first in psTCP's field order. In the second, the first
    // row's error hides the later row's. In the third, the null row passes and the string row
    // fails before the third row is checked.
    for (const auto &[text, want] : named) {
        const auto r = decodeJSONRows<psTCP>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), want) << text;
    }
    // A syntax error anywhere outranks a row error found earlier. The parser's own parse_error
    // message comes through after the "json: " prefix.
    const auto syntaxLast = decodeJSONRows<psTCP>(R"([{"RemoteAddress":6},{"LocalAddress":"a"} x])");
    ASSERT_FALSE(syntaxLast);
    EXPECT_TRUE(syntaxLast.error().starts_with("json: [json.exception.parse_error.101]")) << syntaxLast.error();

    // The NUL case gets its own message with the byte offset: one space and two braces put the NUL
    // at offset 3.
    const auto nul = decodeJSONRows<psTCP>(std::string(" {}\0x", 5));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "json: invalid character NUL at offset 3");
    // Id takes only an exact 64-bit integer. It rejects fractions, exponent forms even when whole
    // (1e3, 1.0), quoted digits, bools, and one past the largest int64.
    const char *procCases[] = {
        "{\"Id\":1.5}",
        "{\"Id\":1e3}",
        "{\"Id\":1.0}",
        "{\"Id\":\"12\"}",
        "{\"Id\":9223372036854775808}",
        "{\"Id\":true}",
        "{\"ProcessName\":12}",
        "{\"Path\":{}}",
        "{\"ProcessName\":\"\xff\"}",
    };
    for (const char *text : procCases) {
        const auto r = decodeJSONRows<psProc>(text);
        EXPECT_FALSE(r) << text;
    }
    // The lowest int64 value is accepted, so the range is exactly that of std::int64_t.
    const auto big = decodeJSONRows<psProc>("{\"Id\":-9223372036854775808}");
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->rows[0].Id, std::numeric_limits<std::int64_t>::min());
}

TEST(DecodeJSONRows, HugeAndDeepInputsDecodeWithoutHarm) {
    // A 10 MB single line of rows.
    std::string many = "[";
    // Each row is about 66 bytes, so 160000 rows pass 10 MB. The ASSERT_GT keeps the size claim
    // true if the row text changes.
    const int rows = 160000;
    for (int i = 0; i < rows; ++i) {
        if (i)
            many += ',';
        many += R"({"ReceivedBytes":)" + std::to_string(i) + R"(,"SentBytes":"1","Name":"Ethernet adapter"})";
    }
    many += "]";
    ASSERT_GT(many.size(), 10u * 1000 * 1000);
    const auto r = decodeJSONRows<psAdapterStat>(many);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rows.size(), static_cast<std::size_t>(rows));

    // A value nested a million levels deep, in a field and under an unknown key.
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    const auto d = decodeJSONRows<psTCP>("{\"State\":" + deep + ",\"Other\":" + deep + "}");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(jsonValueText(d->rows[0].State), "[array]");
    EXPECT_EQ(toInt(d->rows[0].State), 0);

    // Half the text ends inside the array, so the whole decode fails instead of returning the rows
    // read so far.
    const auto cut = decodeJSONRows<psAdapterStat>(many.substr(0, many.size() / 2));
    EXPECT_FALSE(cut);
}

TEST(ToInt, CoercesEveryKind) {
    // A string counts only when it is a whole decimal, with an optional sign and no spaces or
    // letters. A too-large string clamps to the int64 maximum. Doubles truncate toward zero (-3.7
    // gives -3, -0.5 gives 0) and clamp at ±1e300. Bools, null and containers give 0.
    const std::pair<JSONValue, std::int64_t> cases[] = {
        {JSONValue("443"), 443},
        {JSONValue(443.9), 443},
        {JSONValue(" 443"), 0},
        {JSONValue("443 "), 0},
        {JSONValue("+7"), 7},
        {JSONValue("-12"), -12},
        {JSONValue("12abc"), 0},
        {JSONValue(""), 0},
        {JSONValue("9223372036854775808"), std::numeric_limits<std::int64_t>::max()},
        {JSONValue(-3.7), -3},
        {JSONValue(-0.5), 0},
        {JSONValue(1e300), std::numeric_limits<std::int64_t>::max()},
        {JSONValue(-1e300), std::numeric_limits<std::int64_t>::min()},
        {JSONValue(std::int64_t{-42}), -42},
        {JSONValue(std::uint64_t{18446744073709551615ULL}), std::numeric_limits<std::int64_t>::max()},
        {JSONValue(true), 0},
        {JSONValue(false), 0},
        {JSONValue(nullptr), 0},
        {JSONValue::array({1, 2}), 0},
        {JSONValue::object({{"a", 1}}), 0},
    };
    for (const auto &[value, want] : cases)
        EXPECT_EQ(toInt(value), want) << value.dump();
}

TEST(JSONValueText, DefaultTextForms) {
    // Whole doubles print without a fraction, while 1000000.0 and 0.00001 switch to exponent form
    // ("1e+06", "1e-05").
    const std::pair<JSONValue, std::string> cases[] = {
        {JSONValue("Established"), "Established"},
        {JSONValue(5.0), "5"},
        {JSONValue(100.0), "100"},
        {JSONValue(2.5), "2.5"},
        {JSONValue(1000000.0), "1e+06"},
        {JSONValue(-3.0), "-3"},
        {JSONValue(0.00001), "1e-05"},
        {JSONValue(true), "true"},
        {JSONValue(false), "false"},
        {JSONValue(nullptr), "<nil>"},
    };
    for (const auto &[value, want] : cases)
        EXPECT_EQ(jsonValueText(value), want) << value.dump();
}

} // namespace
