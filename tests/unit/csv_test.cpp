/*
 * Checks the CSV writer's quoting rule and its failure handling, the connections export built on
 * it, and the history appender. Each check captures what a CsvWriter hands to its sink callback in
 * a string. Exported text is read back with capture::readCSV to show that every field survives the
 * round trip. The history test sets TZ to UTC so its stamps are fixed, and restores the zone at
 * the end.
 */
#include <gtest/gtest.h>

#include <limits>

#include "capture/csv_reader.h"
#include "service/csv.h"
#include "service/csv_export.h"
#include "support/temp_dir.h"
#include "tracking/history.h"

using namespace parvel;
using namespace parvel::service;

namespace {

// Writes one record through a CsvWriter whose sink appends to a local string and always reports
// success. The flush before returning pushes any buffered bytes into the string.
std::string csvOf(std::initializer_list<std::string_view> fields) {
    std::string out;
    CsvWriter w([&](const char *d, std::size_t n) {
        out.append(d, n);
        return true;
    });
    w.writeRecord(fields);
    w.flush();
    return out;
}

// The table shows the rule. A field is quoted when it holds a comma, quote, CR or LF, or when it
// starts with whitespace, including the two multi-byte spaces listed. The exact text backslash-dot
// is quoted, but backslash-dot-x is not. Trailing spaces and non-ASCII letters stay bare, and
// inner quotes are doubled.
TEST(Csv, QuotingRule) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\rhere", "\"cr\rhere\""},
        {" leading", "\" leading\""},
        {"\tTab", "\"\tTab\""},
        {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},         // no-break space
        {"\xE3\x80\x80wide", "\"\xE3\x80\x80wide\""}, // ideographic space
        {"trailing ", "trailing "},
        {"\\.", "\"\\.\""},
        {"\\.x", "\\.x"},
        {"æøå", "æøå"},
    };
    for (const auto &[field, written] : cases)
        EXPECT_EQ(csvOf({field}), written + "\n") << field;
    // An empty middle field gives two adjacent commas, and an inner space does not force quotes.
    EXPECT_EQ(csvOf({"a", "", "b c"}), "a,,b c\n");
}

// With an 8-byte buffer, the first sink call carries the first 8 bytes of the 10-byte field and
// the second call is refused. After that the writer never calls the sink again, so neither the
// second record nor the destructor's flush adds a call.
TEST(Csv, BufferedSinkDropsEverythingAfterAFailure) {
    std::string out;
    int calls = 0;
    {
        CsvWriter w(
            [&](const char *d, std::size_t n) {
                ++calls;
                if (calls > 1)
                    return false;
                out.append(d, n);
                return true;
            },
            8);
        w.writeRecord({"0123456789"});
        w.writeRecord({"abcdefghij"});
        EXPECT_TRUE(w.failed());
    }
    EXPECT_EQ(out, "01234567");
    EXPECT_EQ(calls, 2);
}

// A fully populated connection, spelled out in the expected rows below. No protocol is set here,
// yet the export writes TCP for it.
Conn exampleConn() {
    Conn c;
    c.Program = "app.exe";
    c.PID = 812;
    c.Local = "10.0.0.5:50123";
    c.Remote = "203.0.113.7:443";
    c.RemoteIP = "203.0.113.7";
    c.RemotePort = "443";
    c.State = "Established";
    c.Country = "Norway";
    c.Org = "AS64500 Example";
    c.Lat = 59.9139;
    c.Lon = 10.7522;
    c.Risk = "normal";
    c.RiskScore = 10;
    c.FirstSeen = "2025-03-01T14:05:09+01:00";
    c.LastSeen = "2025-03-01T14:05:11+01:00";
    c.SeenCount = 3;
    c.FlowLevel = 4;
    return c;
}

// Same capture as csvOf, but for a whole snapshot passed through writeConnectionsCSV.
std::string exportOf(const Snapshot &snap) {
    std::string out;
    CsvWriter w([&](const char *d, std::size_t n) {
        out.append(d, n);
        return true;
    });
    writeConnectionsCSV(w, snap);
    w.flush();
    return out;
}

// Fifteen columns. The Conn's RiskScore and FlowLevel do not appear.
const char *kHeader = "protocol,program,pid,local,remote_ip,remote_port,state,country,org,lat,lon,risk,first_seen,"
                      "last_seen,seen_count\n";

TEST(CsvExport, RowsAndTextForms) {
    Snapshot snap;
    // An empty snapshot still yields the header line.
    EXPECT_EQ(exportOf(snap), kHeader);

    Conn quoted = exampleConn();
    quoted.Program = "a,b \"x\".exe";
    quoted.Org = " leading space";
    quoted.Lat = 0;
    quoted.Lon = 0.00005;
    quoted.PID = -1;
    Conn big = exampleConn();
    big.Lat = 1.5e6;
    big.Lon = std::numeric_limits<double>::quiet_NaN();
    snap.Connections = std::vector<Conn>{exampleConn(), quoted, big};
    // Doubles print in shortest form: 0 as 0, 0.00005 as 5e-05, 1.5e6 as 1.5e+06, and NaN as NaN.
    // A negative PID prints as -1.
    EXPECT_EQ(exportOf(snap),
              std::string(kHeader) +
                  "TCP,app.exe,812,10.0.0.5:50123,203.0.113.7,443,Established,Norway,AS64500 Example,59.9139,10.7522,"
                  "normal,2025-03-01T14:05:09+01:00,2025-03-01T14:05:11+01:00,3\n"
                  "TCP,\"a,b \"\"x\"\".exe\",-1,10.0.0.5:50123,203.0.113.7,443,Established,Norway,\" leading space\","
                  "0,5e-05,normal,2025-03-01T14:05:09+01:00,2025-03-01T14:05:11+01:00,3\n"
                  "TCP,app.exe,812,10.0.0.5:50123,203.0.113.7,443,Established,Norway,AS64500 Example,1.5e+06,NaN,"
                  "normal,2025-03-01T14:05:09+01:00,2025-03-01T14:05:11+01:00,3\n");

    // A strict reader gets every field back as it was.
    const auto records = capture::readCSV(exportOf(snap));
    ASSERT_TRUE(records);
    // The header plus three rows; index 2 is the row with quoted fields, and field 8 is the org.
    ASSERT_EQ(records->size(), 4u);
    EXPECT_EQ((*records)[2][1], "a,b \"x\".exe");
    EXPECT_EQ((*records)[2][8], " leading space");
    for (const auto &record : *records)
        EXPECT_EQ(record.size(), 15u);
}

// Each record holds timestamp, program, pid, protocol, remote IP, port, state, country, org and
// risk. The fixed wall clock gives every row the same stamp, and an empty country stays an empty
// field.
TEST(History, AppendsOneStampedRecordPerConnection) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    test::TempDir dir;
    const std::string path = dir.str() + "/history.csv";
    Clock clock;
    clock.wall = [] { return WallTime(std::chrono::seconds(1740834309)); };
    Conn comma = exampleConn();
    comma.Program = "x,y.exe";
    comma.Country = "";
    comma.Org = "\\.";
    tracking::appendHistory(path, {exampleConn(), comma}, clock);
    tracking::appendHistory(path, {}, clock); // creates nothing new, loses nothing
    tracking::appendHistory(path, {exampleConn()}, clock);
    EXPECT_EQ(dir.read("history.csv"),
              "2025-03-01T13:05:09Z,app.exe,812,TCP,203.0.113.7,443,Established,Norway,AS64500 Example,normal\n"
              "2025-03-01T13:05:09Z,\"x,y.exe\",812,TCP,203.0.113.7,443,Established,,\"\\.\",normal\n"
              "2025-03-01T13:05:09Z,app.exe,812,TCP,203.0.113.7,443,Established,Norway,AS64500 Example,normal\n");
    // Reading the file back recovers the comma program and the backslash-dot org without their
    // quotes.
    const auto records = capture::readCSV(dir.read("history.csv"));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ((*records)[1][1], "x,y.exe");
    EXPECT_EQ((*records)[1][8], "\\.");
    // An unopenable file is skipped quietly.
    tracking::appendHistory(dir.str() + "/missing/history.csv", {exampleConn()}, clock);
    ::unsetenv("TZ");
    ::tzset();
}

} // namespace
