/*
 * Tests the geo address parser and its classifiers against tables. parseIpAddress must accept
 * exactly the texts inet_pton accepts and yield the same 16 bytes, with IPv4 held in the
 * IPv4-mapped layout. isIPv4, isPrivateAddress and isLoopbackAddress are checked on both families,
 * including mapped and compatible forms. parseIPv4Network and networkContains are checked at the
 * edges of each prefix and on malformed network texts.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "geo/ip_address.h"

using namespace parvel::geo;

namespace {

// The accepted forms must agree with the system's strict parser (dotted quad without leading
// zeros, IPv6 with optional IPv4 tail, no zone, no prefix); for accepted texts the bytes must too.
TEST(GeoAddressParse, AgreesWithSystemParser) {
    // Each row's valid flag is checked against both parsers, so a wrong row shows up as a
    // disagreement with the system parser.
    const struct {
        const char *text;
        bool valid;
    } cases[] = {
        // IPv4
        {"203.0.113.7", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"1.2.3.04", false},
        {"01.2.3.4", false},
        {"256.1.1.1", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1.2.3.", false},
        {".1.2.3", false},
        {"1..2.3", false},
        {"1234.1.1.1", false},
        {" 1.2.3.4", false},
        {"1.2.3.4 ", false},
        {"1.2.3.4/32", false},
        {"0x1.2.3.4", false},
        {"+1.2.3.4", false},
        // IPv6
        {"::", true},
        {"::1", true},
        {"fd00::1", true},
        {"2606:4700::1111", true},
        {"2606:4700:0:0:0:0:0:1111", true},
        {"2001:DB8::A", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7::", true},
        {"::2:3:4:5:6:7:8", true},
        {"0001:02:003::", true},
        {"::ffff:1.1.1.1", true},
        {"::FFFF:192.168.0.1", true},
        {"::1.2.3.4", true},
        {"1:2:3:4:5:6:1.2.3.4", true},
        {"1:2:3:4:5:6:7:8::", false},
        {"1::2:3:4:5:6:7:8", false},
        {"1:2:3:4:5:6:7", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1::2::3", false},
        {":::", false},
        {":1::", false},
        {"::1:", false},
        {"1:", false},
        {":", false},
        {"00001::1", false},
        {"g::1", false},
        {"fe80::1%eth0", false},
        {"2001:db8::/32", false},
        {"::ffff:1.2.3.04", false},
        {"1:2:3:4:5:6:7:1.2.3.4", false},
        {"1.2.3.4::", false},
        {"::1.2.3.4:5", false},
        {"[::1]", false},
        // neither
        {"", false},
        {"localhost", false},
        {"example.org", false},
    };
    for (const auto &c : cases) {
        const auto parsed = parseIpAddress(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;

        // A colon picks the family. For IPv4, inet_pton writes the four bytes into positions 12 to
        // 15, so the buffer takes the mapped layout.
        const bool v6 = std::strchr(c.text, ':') != nullptr;
        unsigned char expected[16] = {};
        const int systemValid =
            v6 ? inet_pton(AF_INET6, c.text, expected) : inet_pton(AF_INET, c.text, expected + 12);
        EXPECT_EQ(systemValid == 1, c.valid) << "system parser disagrees with the table on " << c.text;
        // Bytes are compared only when both parsers accept the text.
        if (!parsed || systemValid != 1)
            continue;
        if (!v6)
            expected[10] = expected[11] = 0xff;
        EXPECT_EQ(std::memcmp(parsed->Bytes.data(), expected, 16), 0) << c.text;
    }
}

// The rows bound the ranges. Private covers 10/8, 172.16/12, 192.168/16 and fc00::/7, and loopback
// covers 127/8 and ::1. 169.254 is neither. A mapped address is classed by its IPv4 part, whether
// written dotted or in hex groups.
TEST(GeoAddressClass, PrivateLoopbackAndIPv4Mapped) {
    const struct {
        const char *text;
        bool ipv4;
        bool privateRange;
        bool loopback;
    } cases[] = {
        {"10.0.0.5", true, true, false},
        {"10.255.255.255", true, true, false},
        {"11.0.0.0", true, false, false},
        {"9.255.255.255", true, false, false},
        {"172.16.0.0", true, true, false},
        {"172.31.255.255", true, true, false},
        {"172.15.255.255", true, false, false},
        {"172.32.0.0", true, false, false},
        {"192.168.1.20", true, true, false},
        {"192.169.0.1", true, false, false},
        {"192.167.255.255", true, false, false},
        {"127.0.0.1", true, false, true},
        {"127.255.255.254", true, false, true},
        {"128.0.0.1", true, false, false},
        {"169.254.10.10", true, false, false},
        {"203.0.113.7", true, false, false},
        {"::ffff:10.1.2.3", true, true, false},
        {"::ffff:127.0.0.1", true, false, true},
        {"::ffff:8.8.8.8", true, false, false},
        {"::ffff:a00:1", true, true, false}, // 10.0.0.1 written in hex groups
        {"::1", false, false, true},
        {"::2", false, false, false},
        {"::", false, false, false},
        {"fd00::1", false, true, false},
        {"fc00::", false, true, false},
        {"fdff:ffff::1", false, true, false},
        {"fe00::1", false, false, false},
        {"fe80::1", false, false, false},
        {"fbff::1", false, false, false},
        {"2606:4700::1111", false, false, false},
        // not mapped: an IPv4-compatible or NAT64 address is judged as IPv6
        {"::10.0.0.1", false, false, false},
        {"64:ff9b::10.0.0.1", false, false, false},
    };
    for (const auto &c : cases) {
        const auto addr = parseIpAddress(c.text);
        // Every row must parse, because the classifiers take a parsed address.
        ASSERT_TRUE(addr) << c.text;
        EXPECT_EQ(isIPv4(*addr), c.ipv4) << c.text;
        EXPECT_EQ(isPrivateAddress(*addr), c.privateRange) << c.text;
        EXPECT_EQ(isLoopbackAddress(*addr), c.loopback) << c.text;
    }
}

TEST(GeoAddressNetwork, ContainsAtBoundaries) {
    const struct {
        const char *network;
        const char *address;
        bool inside;
    } cases[] = {
        {"104.16.0.0/12", "104.16.0.0", true},
        {"104.16.0.0/12", "104.31.255.255", true},
        {"104.16.0.0/12", "104.32.0.0", false},
        {"104.16.0.0/12", "104.15.255.255", false},
        {"188.114.96.0/20", "188.114.111.255", true},
        {"188.114.96.0/20", "188.114.112.0", false},
        {"8.8.8.0/24", "8.8.8.255", true},
        {"8.8.8.0/24", "8.8.9.0", false},
        {"8.8.8.0/24", "::ffff:8.8.8.8", true},
        {"0.0.0.0/0", "203.0.113.7", true},
        {"203.0.113.7/32", "203.0.113.7", true},
        {"203.0.113.7/32", "203.0.113.6", false},
        // IPv6 never belongs to an IPv4 network, not even when its low bits match
        {"0.0.0.0/0", "2606:4700::1111", false},
        {"1.1.1.0/24", "::1.1.1.1", false},
    };
    for (const auto &c : cases) {
        const auto net = parseIPv4Network(c.network);
        const auto addr = parseIpAddress(c.address);
        // Stops at a row that fails to parse, since containment cannot be judged without both
        // values.
        ASSERT_TRUE(net && addr) << c.network << " " << c.address;
        EXPECT_EQ(networkContains(*net, *addr), c.inside) << c.network << " " << c.address;
    }
    // Rejected texts: no prefix, an empty prefix, a prefix over 32 or negative, a three-part
    // address, IPv6, and a second slash.
    for (const char *bad :
         {"1.2.3.4", "1.2.3.4/", "1.2.3.4/33", "1.2.3.4/-1", "1.2.3/8", "::/0", "1.2.3.4/8/8"})
        EXPECT_FALSE(parseIPv4Network(bad)) << bad;
}

} // namespace
