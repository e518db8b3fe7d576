/*
 * Parses IPv4 and IPv6 literals into one 16-byte form and answers range questions on it.
 * parseIpAddress splits on whether the text has a colon: IPv4 text goes through parseIPv4 and is
 * stored as ::ffff:a.b.c.d, while IPv6 text goes through parseIPv6, which splits at a single "::"
 * and calls parseGroups on each side. isIPv4 recognises the mapped prefix, and isPrivateAddress,
 * isLoopbackAddress and networkContains each check it before looking at the IPv4 bytes. No state
 * is shared between calls.
 */
#include "geo/ip_address.h"

#include <vector>

namespace parvel::geo {

namespace {

// Eight 16-bit groups make 128 bits; this is both the count a form without "::" must reach and the
// cap while groups are collected.
constexpr std::size_t kMaxIPv6Groups = 8;

bool isDigit(char ch) {
    return ch >= '0' && ch <= '9';
}

// The -1 for a non-hex character is what makes parseGroups reject the piece.
int hexValue(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t j = i;
        int value = 0;
        // At most three digits are read per part, so value stays at or below 999 before the range
        // check; with "1234.0.0.0" the fourth digit then fails the dot check below.
        while (j < text.size() && isDigit(text[j]) && j - i < 3) {
            value = value * 10 + (text[j] - '0');
            ++j;
        }
        const std::size_t digits = j - i;
        // "0" alone is fine; "01" would be read as octal by some parsers, so it is refused.
        if (digits == 0 || value > 255 || (digits > 1 && text[i] == '0'))
            return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
        if (part == 4)
            return j == text.size() ? std::optional(out) : std::nullopt;
        if (j >= text.size() || text[j] != '.')
            return std::nullopt;
        i = j + 1;
    }
}

// Appends the colon-separated groups of one side of "::". The last group may be a dotted IPv4
// tail, which counts as two groups.
bool parseGroups(std::string_view text, bool allowIPv4Tail, std::vector<std::uint16_t> &groups) {
    // An empty side of "::", such as the head of "::1", adds no groups.
    if (text.empty())
        return true;
    std::size_t i = 0;
    while (true) {
        const std::size_t colon = text.find(':', i);
        // With no colon left, npos as the length takes the rest of the text.
        const std::string_view piece = text.substr(i, colon == std::string_view::npos ? colon : colon - i);
        if (colon == std::string_view::npos && allowIPv4Tail && piece.find('.') != std::string_view::npos) {
            const auto v4 = parseIPv4(piece);
            if (!v4)
                return false;
            groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            return groups.size() <= kMaxIPv6Groups;
        }
        // An empty piece refuses a stray single colon, as in "1:" or ":1" without "::".
        if (piece.empty() || piece.size() > 4)
            return false;
        unsigned value = 0;
        for (char ch : piece) {
            const int digit = hexValue(ch);
            if (digit < 0)
                return false;
            value = value << 4 | static_cast<unsigned>(digit);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        // Checked after each push, so an overlong list stops as soon as it passes eight.
        if (groups.size() > kMaxIPv6Groups)
            return false;
        if (colon == std::string_view::npos)
            return true;
        i = colon + 1;
    }
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        // Without "::" exactly eight groups are needed, a dotted tail counting as two.
        if (!parseGroups(text, true, head) || head.size() != kMaxIPv6Groups)
            return std::nullopt;
    } else {
        // Searching from gap + 1 also finds the overlapping match in ":::", so that form is
        // refused too.
        if (text.find("::", gap + 1) != std::string_view::npos)
            return std::nullopt;
        // "::" stands for at least one group of zeros.
        if (!parseGroups(text.substr(0, gap), false, head) ||
            !parseGroups(text.substr(gap + 2), true, tail) || head.size() + tail.size() >= kMaxIPv6Groups)
            return std::nullopt;
    }
    // Zero-initialised, so the groups left between head and tail are the zeros that "::" stands
    // for.
    std::array<std::uint8_t, 16> out{};
    // Each group is stored high byte first, so 0x0102 becomes bytes 1, 2.
    auto put = [&out](std::size_t index, std::uint16_t group) {
        out[2 * index] = static_cast<std::uint8_t>(group >> 8);
        out[2 * index + 1] = static_cast<std::uint8_t>(group & 0xff);
    };
    for (std::size_t k = 0; k < head.size(); ++k)
        put(k, head[k]);
    // Tail groups fill from the end: "1::2" gives head {1} at group 0 and tail {2} at group 7.
    for (std::size_t k = 0; k < tail.size(); ++k)
        put(kMaxIPv6Groups - tail.size() + k, tail[k]);
    return out;
}

} // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    if (text.find(':') == std::string_view::npos) {
        const auto v4 = parseIPv4(text);
        if (!v4)
            return std::nullopt;
        IpAddress addr;
        addr.Bytes[10] = 0xff;
        addr.Bytes[11] = 0xff;
        for (std::size_t k = 0; k < 4; ++k)
            addr.Bytes[12 + k] = (*v4)[k];
        return addr;
    }
    const auto v6 = parseIPv6(text);
    if (!v6)
        return std::nullopt;
    return IpAddress{*v6};
}

bool isIPv4(const IpAddress &addr) {
    for (std::size_t k = 0; k < 10; ++k)
        if (addr.Bytes[k] != 0)
            return false;
    return addr.Bytes[10] == 0xff && addr.Bytes[11] == 0xff;
}

std::array<std::uint8_t, 4> ipv4Part(const IpAddress &addr) {
    return {addr.Bytes[12], addr.Bytes[13], addr.Bytes[14], addr.Bytes[15]};
}

bool isPrivateAddress(const IpAddress &addr) {
    if (isIPv4(addr)) {
        const auto v4 = ipv4Part(addr);
        return v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) || (v4[0] == 192 && v4[1] == 168);
    }
    // fc00::/7: the first byte is 0xfc or 0xfd.
    return (addr.Bytes[0] & 0xfe) == 0xfc;
}

bool isLoopbackAddress(const IpAddress &addr) {
    if (isIPv4(addr))
        return addr.Bytes[12] == 127;
    // For IPv6 only exactly ::1 counts; for IPv4 any 127.x.x.x does.
    for (std::size_t k = 0; k < 15; ++k)
        if (addr.Bytes[k] != 0)
            return false;
    return addr.Bytes[15] == 1;
}

std::optional<IPv4Network> parseIPv4Network(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const auto base = parseIPv4(text.substr(0, slash));
    const std::string_view prefix = text.substr(slash + 1);
    // The prefix must be one or two characters, so "/032" and a bare "/" are refused.
    if (!base || prefix.empty() || prefix.size() > 2)
        return std::nullopt;
    int length = 0;
    for (char ch : prefix) {
        if (!isDigit(ch))
            return std::nullopt;
        length = length * 10 + (ch - '0');
    }
    if (length > 32)
        return std::nullopt;
    return IPv4Network{*base, length};
}

bool networkContains(const IPv4Network &net, const IpAddress &addr) {
    if (!isIPv4(addr))
        return false;
    const auto v4 = ipv4Part(addr);
    auto asNumber = [](const std::array<std::uint8_t, 4> &b) {
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    };
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; a zero mask
    // then matches every IPv4 address. For /12 the mask is 0xFFF00000.
    const std::uint32_t mask = net.PrefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - net.PrefixLength);
    return (asNumber(v4) & mask) == (asNumber(net.Base) & mask);
}

} // namespace parvel::geo
