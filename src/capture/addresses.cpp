/*
 * Turns address text from the capture tools into normalised strings, parsed bytes and a yes or no
 * on whether it names an external peer. validRemote drives the rest. It hands text to parseIP,
 * which picks parseIPv4 or parseIPv6 by whether a colon is present. parseIPv6 assembles its groups
 * through parseGroups around at most one "::". The helpers keep no state and read only the view
 * they are given.
 */
#include "capture/addresses.h"

#include <cctype>

namespace parvel::capture {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Removes any run of brackets at either end, so "[[::1]]" gives "::1"; brackets elsewhere stay,
// and their balance is not checked.
std::string_view stripBrackets(std::string_view text) {
    while (!text.empty() && (text.front() == '[' || text.front() == ']'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '[' || text.back() == ']'))
        text.remove_suffix(1);
    return text;
}

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.')
                return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t n = 0;
        int value = 0;
        // At most four digits are read, so the value stays below 10000 and a part of four or more
        // digits fails the length test below.
        while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') {
            value = value * 10 + (text[n] - '0');
            ++n;
        }
        // Rejects an empty part, more than three digits, a value above 255 and a leading zero: "0"
        // passes, "01" does not.
        if (n == 0 || n > 3 || value > 255 || (n > 1 && text[0] == '0'))
            return std::nullopt;
        out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
        text.remove_prefix(n);
    }
    // Text after the fourth part, as in "1.2.3.4.5", fails the whole address.
    if (!text.empty())
        return std::nullopt;
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Parses colon-separated 16-bit groups into out; an IPv4 tail counts as two groups and is
// allowed only when allowV4Tail is set. Returns the number of groups, or -1.
int parseGroups(std::string_view text, bool allowV4Tail, std::array<std::uint16_t, 8> &out) {
    int count = 0;
    if (text.empty())
        return 0;
    for (;;) {
        const std::size_t colon = text.find(':');
        const std::string_view group = text.substr(0, colon);
        const bool last = colon == std::string_view::npos;
        // Only the last group may be a dotted IPv4 tail; a dot in any earlier group fails the hex
        // test instead.
        if (last && allowV4Tail && group.find('.') != std::string_view::npos) {
            const auto v4 = parseIPv4(group);
            // The tail needs two free slots, so at most six groups may come before it.
            if (!v4 || count > 6)
                return -1;
            out[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            out[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            return count;
        }
        // An empty group comes from a stray single colon, as in "1:2:"; more than eight groups
        // also fails.
        if (group.empty() || group.size() > 4 || count >= 8)
            return -1;
        unsigned value = 0;
        for (char c : group) {
            const int h = hexValue(c);
            if (h < 0)
                return -1;
            value = value << 4 | static_cast<unsigned>(h);
        }
        out[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>(value);
        if (last)
            return count;
        text.remove_prefix(colon + 1);
    }
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
    std::array<std::uint16_t, 8> head{}, tail{};
    int headCount = 0, tailCount = 0;
    const std::size_t ellipsis = text.find("::");
    if (ellipsis == std::string_view::npos) {
        headCount = parseGroups(text, true, head);
        if (headCount != 8)
            return std::nullopt;
    } else {
        const std::string_view after = text.substr(ellipsis + 2);
        // A second "::" would leave the zero run ambiguous, so it is rejected.
        if (after.find("::") != std::string_view::npos)
            return std::nullopt;
        headCount = parseGroups(text.substr(0, ellipsis), false, head);
        tailCount = parseGroups(after, true, tail);
        // The ellipsis stands for at least one group of zeros.
        if (headCount < 0 || tailCount < 0 || headCount + tailCount > 7)
            return std::nullopt;
    }
    std::array<std::uint16_t, 8> groups{};
    for (int i = 0; i < headCount; ++i)
        groups[static_cast<std::size_t>(i)] = head[static_cast<std::size_t>(i)];
    // Tail groups are right-aligned and the gap stays zero: "fe80::1" has head {fe80} and tail
    // {1}, giving groups[0] = 0xfe80 and groups[7] = 1.
    for (int i = 0; i < tailCount; ++i)
        groups[static_cast<std::size_t>(8 - tailCount + i)] = tail[static_cast<std::size_t>(i)];
    std::array<std::uint8_t, 16> out{};
    // Each group is written high byte first.
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
    }
    return out;
}

// The ::ffff:a.b.c.d form: ten zero bytes, then two 0xff bytes.
bool isMappedV4(const std::array<std::uint8_t, 16> &b) {
    for (std::size_t i = 0; i < 10; ++i)
        if (b[i] != 0)
            return false;
    return b[10] == 0xff && b[11] == 0xff;
}

bool rejectedV4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const bool loopback = a == 127;
    const bool unspecified = a == 0 && b == 0 && c == 0 && d == 0;
    // Requiring the top four bits to be 1110 covers first bytes 224 to 239.
    const bool multicast = (a & 0xf0) == 224;
    return loopback || unspecified || multicast;
}

} // namespace

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string cleanIP(std::string_view text) {
    // Trimming comes first so brackets behind spaces are reached; the zone is cut after the
    // brackets, so "[fe80::1%4]" becomes "fe80::1".
    text = stripBrackets(trimSpace(text));
    const std::size_t zone = text.find('%');
    if (zone != std::string_view::npos)
        text = text.substr(0, zone);
    return std::string(text);
}

std::optional<IPAddress> parseIP(std::string_view text) {
    IPAddress ip;
    if (text.find(':') == std::string_view::npos) {
        const auto v4 = parseIPv4(text);
        if (!v4)
            return std::nullopt;
        for (std::size_t i = 0; i < 4; ++i)
            ip.bytes[i] = (*v4)[i];
        ip.v4 = true;
        return ip;
    }
    const auto v6 = parseIPv6(text);
    if (!v6)
        return std::nullopt;
    ip.bytes = *v6;
    return ip;
}

bool validRemote(std::string_view text) {
    if (text.empty() || text == "*" || text == "0.0.0.0" || text == "127.0.0.1" || text == "::" ||
        text == "::1")
        return false;
    const auto ip = parseIP(text);
    if (!ip)
        return false;
    const auto &b = ip->bytes;
    if (ip->v4) {
        if (rejectedV4(b[0], b[1], b[2], b[3]))
            return false;
    } else if (isMappedV4(b)) {
        if (rejectedV4(b[12], b[13], b[14], b[15]))
            return false;
    } else {
        // zeroPrefix holds when the first fifteen bytes are zero, leaving the last byte to tell ::
        // from ::1.
        bool zeroPrefix = true;
        for (std::size_t i = 0; i < 15; ++i)
            zeroPrefix = zeroPrefix && b[i] == 0;
        const bool unspecified = zeroPrefix && b[15] == 0;
        const bool loopback = zeroPrefix && b[15] == 1;
        const bool multicast = b[0] == 0xff;
        if (unspecified || loopback || multicast)
            return false;
    }
    // Link-local is tested on the text, not the bytes: only a text whose first five characters are
    // "fe80:" in any letter case is rejected.
    if (text.size() >= 5) {
        std::string prefix(text.substr(0, 5));
        for (char &c : prefix)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (prefix == "fe80:")
            return false;
    }
    return true;
}

std::pair<std::string, std::string> splitAddr(std::string_view text) {
    text = trimSpace(text);
    // For "[::1]:443" the last "]:" sits at index 4, giving host "::1" and port "443".
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.rfind("]:");
        if (close != std::string_view::npos)
            return {std::string(stripBrackets(text.substr(0, close + 1))),
                    std::string(text.substr(close + 2))};
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return {std::string(text), ""};
    return {std::string(stripBrackets(text.substr(0, colon))), std::string(text.substr(colon + 1))};
}

} // namespace parvel::capture
