/*
 * Checks the address helpers of the capture code against tables of inputs and expected outputs. It
 * covers cleanIP trimming whitespace, brackets and a zone suffix, and validRemote deciding which
 * text counts as an external peer. It also covers splitAddr dividing host from port, and parseIP
 * filling address bytes. Each failure prints its input inside brackets so that surrounding
 * whitespace shows.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "capture/addresses.h"

using namespace parvel::capture;

namespace {

TEST(CleanIP, TrimsBracketsAndZone) {
    // Whitespace is trimmed first, then brackets at either end, then everything from the first %:
    // "fe80::1%eth0%7" gives "fe80::1" and "%12" gives an empty string.
    const std::pair<std::string, std::string> cases[] = {
        {"  [fe80::1%12]  ", "fe80::1"},
        {"[[::1]]", "::1"},
        {"10.0.0.1%", "10.0.0.1"},
        {"]][10.0.0.1[", "10.0.0.1"},
        {"fe80::1%eth0%7", "fe80::1"},
        {"\t203.0.113.7\r\n", "203.0.113.7"},
        {"%12", ""},
        {"", ""},
        {" \t\r\n", ""},
        // only the ends are touched
        {"a b", "a b"},
        {"[fd00::5]:443", "fd00::5]:443"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(cleanIP(in), out) << "[" << in << "]";
}

TEST(ValidRemote, RejectsWhatIsNoExternalPeer) {
    // Anything not parsed exactly fails: leading zeros, surrounding spaces, ports, brackets, zones
    // and wrong group counts. Loopback, unspecified and multicast addresses fail in plain and
    // IPv4-mapped spellings. Link-local is rejected by its fe80 text in any letter case.
    const char *cases[] = {
        // fixed texts and unparseable ones
        "",
        "*",
        "0.0.0.0",
        "127.0.0.1",
        "::",
        "::1",
        "localhost",
        "1.2.3",
        "1.2.3.4.5",
        "256.1.1.1",
        "1.2.3.-4",
        "01.2.3.4",
        "1.02.3.4",
        "1.2.3.4 ",
        " 1.2.3.4",
        "1.2.3.4:80",
        "[fd00::1]",
        "fd00::1%3",
        "1::2::3",
        "12345::1",
        "g::1",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7",
        ":1::",
        "1:::2",
        "::ffff:01.2.3.4",
        "1.2.3.4::",
        // loopback, unspecified and multicast in every spelling
        "127.0.0.2",
        "127.255.255.255",
        "0:0:0:0:0:0:0:1",
        "0:0:0:0:0:0:0:0",
        "::ffff:127.0.0.1",
        "::ffff:0.0.0.0",
        "::ffff:224.1.1.1",
        "224.0.0.251",
        "239.255.255.250",
        "ff02::fb",
        "FF05::1:3",
        // link-local by its text
        "fe80::1",
        "FE80::1",
        "Fe80:0:0:0:0:0:0:abcd",
    };
    for (const char *text : cases)
        EXPECT_FALSE(validRemote(text)) << "[" << text << "]";
}

TEST(ValidRemote, AcceptsPrivateLinkLocalAndOtherPeers) {
    // Private, 169.254 link-local, broadcast, class E and IPv4-compatible addresses pass; only the
    // fe80 prefix, not fe81, counts as link-local.
    const char *cases[] = {
        "10.1.2.3",        "169.254.1.1",
        "255.255.255.255", "fd00::1",
        "FD00::ABCD",      "8.8.8.8",
        "0.0.0.1",         "223.255.255.255",
        "240.0.0.1",       "192.168.1.1",
        "2001:db8::1",     "2001:db8::",
        "::ffff:8.8.8.8",  "::2",
        "::127.0.0.1",     "fe81::1",
        "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4",
        "::ffff:10.0.0.1",
    };
    for (const char *text : cases)
        EXPECT_TRUE(validRemote(text)) << "[" << text << "]";
}

TEST(SplitAddr, SplitsAtTheLastPortSeparator) {
    struct Case {
        // With "]:" present, the last one splits and the outer brackets go; without it, the last
        // colon splits, and no colon at all leaves the port empty.
        const char *in, *host, *port;
    } cases[] = {
        {"[fd00::5]:443", "fd00::5", "443"},
        {"[fe80::1%12]:80", "fe80::1%12", "80"},
        {"  10.0.0.1:80  ", "10.0.0.1", "80"},
        {"192.0.2.7:", "192.0.2.7", ""},
        {"*:*", "*", "*"},
        {"hostonly", "hostonly", ""},
        {"", "", ""},
        {"[::]:0", "::", "0"},
        {"[[::1]]:22", "::1", "22"},
        {"[a]:1]:2", "a]:1", "2"},
        // without "]:" the last colon decides, even inside an IPv6 address
        {"fd00::5", "fd00:", "5"},
        {"[fd00::5]", "fd00:", "5]"},
        {"10.0.0.1:https", "10.0.0.1", "https"},
    };
    for (const auto &c : cases) {
        const auto [host, port] = splitAddr(c.in);
        EXPECT_EQ(host, c.host) << "[" << c.in << "]";
        EXPECT_EQ(port, c.port) << "[" << c.in << "]";
    }
}

TEST(ParseIP, GivesTheAddressBytes) {
    const auto v4 = parseIP("192.0.2.7");
    ASSERT_TRUE(v4);
    EXPECT_TRUE(v4->v4);
    EXPECT_EQ(v4->bytes[0], 192);
    EXPECT_EQ(v4->bytes[3], 7);

    // The :: fills bytes 4 to 11 with zeros, and the dotted quad fills the last four bytes.
    const auto v6 = parseIP("2001:db8::1.2.3.4");
    ASSERT_TRUE(v6);
    EXPECT_FALSE(v6->v4);
    const std::uint8_t want[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(v6->bytes[i], want[i]) << i;

    // Groups are big-endian, so group 1 gives byte 1 = 1 and group 2 gives byte 3 = 2; the ::
    // fills zeros up to ff in byte 15.
    const auto tail = parseIP("1:2::ff");
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->bytes[1], 1);
    EXPECT_EQ(tail->bytes[3], 2);
    EXPECT_EQ(tail->bytes[4], 0);
    EXPECT_EQ(tail->bytes[15], 0xff);
}

} // namespace
