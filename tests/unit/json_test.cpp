/*
 * Pins the JSON encoder's exact output: string escaping and UTF-8 repair, number text, whole
 * snapshot documents in field order, and maps sorted by key. Each test compares literal text, so
 * any change in key order, escaping, null versus empty array or the trailing line feed fails. The
 * snapshot tests start from emptySnapshot and add records. Non-finite numbers are the failure
 * case: appendJsonReal returns false without touching its output, and encodeSnapshot then gives no
 * value at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "service/json.h"

using namespace parvel;
using namespace parvel::service;

namespace {

// One input string paired with the complete quoted JSON text expected from jsonString.
struct StringCase {
    std::string input;
    std::string json;
};

TEST(JsonString, EscapesAndUtf8) {
    const StringCase cases[] = {
        // plain text and Norwegian letters pass unchanged
        {"abc", R"("abc")"},
        {"Åpne æøå", "\"\xC3\x85pne \xC3\xA6\xC3\xB8\xC3\xA5\""},
        {"", R"("")"},
        // quote, backslash and the short control escapes
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        // other control characters as \u00xx, lower-case hex
        {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
        // HTML-significant characters
        {"<script>&", R"("\u003cscript\u003e\u0026")"},
        // line and paragraph separators
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
        // invalid UTF-8: lone continuation, truncated sequence, overlong, surrogate, beyond U+10FFFF
        {"a\x80" "b", R"("a\ufffdb")"},
        {"\xC3", R"("\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        // a valid four-byte character stays as it is
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"\x7f", "\"\x7f\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(jsonString(c.input), c.json) << "input: " << c.input;
}

// Numbers use the shortest digits that read back to the same double. Plain notation runs from
// 0.000001 up to 1e20, and exponent form with an explicit sign is used outside that range. For
// example, 0.0000005 gives "5e-7" and 1e21 gives "1e+21".
TEST(JsonReal, ShortestFormsAndExponents) {
    const std::pair<double, std::string> cases[] = {
        {59.9139, "59.9139"},
        {10, "10"},
        {60, "60"},
        {59.5, "59.5"},
        {-0.25, "-0.25"},
        {0, "0"},
        {-7.909999999999997, "-7.909999999999997"},
        {0.000001, "0.000001"},
        {0.0000005, "5e-7"},
        {1.5e-10, "1.5e-10"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {-1.25e22, "-1.25e+22"},
        {123456789.125, "123456789.125"},
    };
    for (const auto &[value, text] : cases) {
        std::string out;
        EXPECT_TRUE(appendJsonReal(out, value));
        EXPECT_EQ(out, text);
    }
    // Infinities and NaN return false, and the "x" already in the buffer must remain the whole
    // output.
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        std::string out = "x";
        EXPECT_FALSE(appendJsonReal(out, bad));
        EXPECT_EQ(out, "x");
    }
}

// Differs from the HTTP tests' sample only in GeoMode. Everything else is default, so the expected
// text below shows every default encoding.
Snapshot emptySnapshot() {
    Snapshot s;
    s.Now = "2025-03-01T14:05:09+01:00";
    s.GeoMode = "external GeoIP enabled";
    return s;
}

// Unset Connections and Alerts encode as null, while empty Programs and Countries encode as [].
// Every object keeps a fixed key order rather than sorted keys, and encodeSnapshot ends the body
// with a line feed.
TEST(JsonSnapshot, EmptySnapshotByteForByte) {
    const auto body = encodeSnapshot(emptySnapshot());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body,
              R"({"name":"Parvel","version":"1.0.14","vendor":"Korvalt","now":"2025-03-01T14:05:09+01:00",)"
              R"("connections":null,"programs":[],"countries":[],"alerts":null,)"
              R"("traffic":{"download_bps":0,"upload_bps":0,"total_downloaded":0,"total_uploaded":0,)"
              R"("sample_seconds":0,"mode":""},"total_connections":0,"unique_remote_ips":0,"unique_programs":0,)"
              R"("capture_mode":"","geo_mode":"external GeoIP enabled",)"
              R"("capture":{"method":"","last_error":"","last_run":"","raw_rows":0,"filtered_rows":0,)"
              R"("process_map_method":"","traffic_method":""},)"
              R"("note":"Parvel leser aktive TCP-tilkoblinger via Get-NetTCPConnection med netstat-fallback. )"
              R"(Speedometer bruker Get-NetAdapterStatistics med netstat -e fallback. Per-IP byte-tellere krever )"
              R"(Enhanced Capture/WinDivert/WFP."})"
              "\n");
}

TEST(JsonSnapshot, FullRecordsInFieldOrder) {
    Snapshot s = emptySnapshot();
    Conn c;
    c.Local = "10.0.0.5:50123";
    c.Remote = "203.0.113.7:443";
    c.RemoteIP = "203.0.113.7";
    c.RemotePort = "443";
    c.State = "Established";
    c.PID = -4;
    c.Program = "a&b<c>.exe";
    c.Country = "Norway";
    c.Org = "AS64500 Example";
    c.Lat = 59.9139;
    c.Lon = 10;
    c.Risk = "normal";
    c.RiskScore = 10;
    c.FirstSeen = "f";
    c.LastSeen = "l";
    c.SeenCount = 3;
    c.FlowLevel = 4;
    s.Connections = std::vector<Conn>{c};
    // An empty pids list encodes as [], not null.
    s.Programs = {{"a&b<c>.exe", 1, 1, {}}, {"x.exe", 2, 1, {17, 4321}}};
    s.Countries = {{"Norway", 1, 1}};
    s.Alerts = std::vector<Alert>{{"info", "Ny ekstern IP", "x koblet til 1.2.3.4:5", "t"}};
    // The six traffic values fill download_bps, upload_bps, total_downloaded, total_uploaded,
    // sample_seconds and mode in that order.
    s.Traffic = {1, 2, 3, 4, 5, "m"};
    const auto body = snapshotJson(s);
    ASSERT_TRUE(body);
    EXPECT_NE(body->find(R"("connections":[{"protocol":"TCP","local":"10.0.0.5:50123","remote":"203.0.113.7:443",)"
                         R"("remote_ip":"203.0.113.7","remote_port":"443","state":"Established","pid":-4,)"
                         R"("program":"a\u0026b\u003cc\u003e.exe","country":"Norway","org":"AS64500 Example",)"
                         R"("lat":59.9139,"lon":10,"risk":"normal","risk_score":10,"first_seen":"f",)"
                         R"("last_seen":"l","seen_count":3,"flow_level":4}],)"
                         R"("programs":[{"program":"a\u0026b\u003cc\u003e.exe","count":1,"unique_ips":1,"pids":[]},)"
                         R"({"program":"x.exe","count":2,"unique_ips":1,"pids":[17,4321]}],)"
                         R"("countries":[{"country":"Norway","count":1,"unique_ips":1}],)"
                         R"("alerts":[{"level":"info","title":"Ny ekstern IP","detail":"x koblet til 1.2.3.4:5","time":"t"}],)"
                         R"("traffic":{"download_bps":1,"upload_bps":2,"total_downloaded":3,"total_uploaded":4,)"
                         R"("sample_seconds":5,"mode":"m"})"),
              std::string::npos)
        << *body;
    // Unlike encodeSnapshot, snapshotJson adds no trailing line feed.
    EXPECT_EQ(body->find('\n'), std::string::npos);
}

// Only the second connection is broken, yet the whole encode yields no value rather than a
// truncated body.
TEST(JsonSnapshot, NonFiniteCoordinateFailsWithoutBytes) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Snapshot s = emptySnapshot();
        Conn ok, broken;
        broken.Lon = bad;
        s.Connections = std::vector<Conn>{ok, broken};
        const auto body = encodeSnapshot(s);
        EXPECT_FALSE(body.has_value());
    }
}

// Values are inserted as given, so the text "1" appears as the number 1. Keys are sorted and the
// object ends with a line feed.
TEST(JsonMap, SortedByKeyWithLineFeed) {
    EXPECT_EQ(encodeMap({{"version", {jsonString("1.0.14")}},
                         {"status", {jsonString("ok")}},
                         {"product", {jsonString("Parvel")}}}),
              "{\"product\":\"Parvel\",\"status\":\"ok\",\"version\":\"1.0.14\"}\n");
    EXPECT_EQ(encodeMap({}), "{}\n");
    // byte order: upper case before lower case, a prefix first
    EXPECT_EQ(encodeMap({{"b", {"1"}}, {"B", {"2"}}, {"bb", {"3"}}}), "{\"B\":2,\"b\":1,\"bb\":3}\n");
}

} // namespace
