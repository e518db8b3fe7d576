#pragma once

// IP address literals as geolocation accepts them, and the network tests it needs.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace parvel::geo {

// An address in its 16-byte IPv6 form; an IPv4 literal is held as ::ffff:a.b.c.d.
struct IpAddress {
    std::array<std::uint8_t, 16> Bytes{};
};

// Accepts dotted-decimal IPv4 (four decimal parts 0-255, no leading zeros) and IPv6 in the
// usual text forms: up to eight groups of one to four hex digits, at most one "::", and an
// optional dotted IPv4 tail for the last 32 bits. No zone suffix, no prefix length, no blanks.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// True for IPv4 literals and for IPv4-mapped IPv6 addresses (::ffff:a.b.c.d).
bool isIPv4(const IpAddress &addr);
// The IPv4 part of an address for which isIPv4 holds, in network byte order.
std::array<std::uint8_t, 4> ipv4Part(const IpAddress &addr);

// RFC 1918 and RFC 4193 ranges; IPv4-mapped addresses are judged by their IPv4 part.
bool isPrivateAddress(const IpAddress &addr);
// 127.0.0.0/8 and ::1; IPv4-mapped addresses are judged by their IPv4 part.
bool isLoopbackAddress(const IpAddress &addr);

// An IPv4 network in CIDR text ("104.16.0.0/12").
struct IPv4Network {
    std::array<std::uint8_t, 4> Base{};
    int PrefixLength = 0;
};
std::optional<IPv4Network> parseIPv4Network(std::string_view text);
// False for addresses that are not IPv4 (see isIPv4).
bool networkContains(const IPv4Network &net, const IpAddress &addr);

} // namespace parvel::geo
