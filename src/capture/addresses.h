#pragma once

// Address texts as the tools print them: normalising, splitting host and port, and deciding
// whether an address is an external peer worth showing. None of these fail: bad input gives a
// shorter text, false, or an empty port.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace parvel::capture {

// Trims white space, strips every leading and trailing '[' and ']', and drops an IPv6 zone
// (everything from the first '%').
std::string cleanIP(std::string_view text);

// True for the address of an external peer: a parseable IPv4 (strict dotted decimal) or IPv6
// address that is not loopback, unspecified, multicast or fe80: link-local. An IPv4-mapped
// IPv6 address is judged as its IPv4 address. The text is tested as it stands.
bool validRemote(std::string_view text);

// Splits host:port at the last port separator; [v6]:port keeps the brackets' content whole.
// The host loses surrounding brackets, the port is returned unchanged (it may be empty).
std::pair<std::string, std::string> splitAddr(std::string_view text);

// A parsed address; IPv4 addresses fill the first four bytes.
struct IPAddress {
    std::array<std::uint8_t, 16> bytes{};
    bool v4 = false;
};

// IPv4 in dotted decimal (four parts, no leading zeros) or any IPv6 text form, including an
// embedded IPv4 tail; no zone. Nothing for anything else.
std::optional<IPAddress> parseIP(std::string_view text);

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
std::string_view trimSpace(std::string_view text);

} // namespace parvel::capture
