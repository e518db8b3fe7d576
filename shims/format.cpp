/*
 * Turns socket records and process fields into the text that the command emulations print.
 * Addresses go through addressText, which prints IPv4-mapped IPv6 as dotted IPv4 and adds a zone
 * only to link-local IPv6. Numeric TCP states map to PowerShell or netstat names. Strings are
 * escaped for JSON, with invalid UTF-8 replaced byte by byte, or for CSV, and numbers are grouped
 * or padded for fixed-width columns.
 */
#include "format.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>

namespace parvel::shims {
namespace {

// True for the IPv4-mapped form ::ffff:a.b.c.d, which is ten zero bytes, then two 0xff bytes, with
// the IPv4 address in the last four.
bool isMapped(const std::array<std::uint8_t, 16> &b) {
    for (std::size_t i = 0; i < 10; ++i)
        if (b[i] != 0)
            return false;
    return b[10] == 0xff && b[11] == 0xff;
}

std::string addressText(int family, const std::array<std::uint8_t, 16> &b, std::uint32_t ifindex) {
    char buf[INET6_ADDRSTRLEN + 16];
    if (family == AF_INET || isMapped(b)) {
        const std::uint8_t *v4 = family == AF_INET ? b.data() : b.data() + 12;
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
        return buf;
    }
    if (!::inet_ntop(AF_INET6, b.data(), buf, sizeof buf))
        return "::";
    std::string text = buf;
    // This tests for fe80::/10: the first byte is 0xfe and the top two bits of the second are 10.
    // Only such addresses get a zone, such as fe80::1%3, and only when the index is nonzero.
    const bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    if (linkLocal && ifindex != 0)
        text += "%" + std::to_string(ifindex);
    return text;
}

// The length of the valid UTF-8 sequence at s, or 0.
std::size_t utf8Length(std::string_view s) {
    // Reads s[0] without a check; appendJSONString only calls it on non-empty text.
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80)
        return 1;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto cc = static_cast<unsigned char>(s[i]);
        if ((cc & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (cc & 0x3f);
    }
    // Rejects overlong three- and four-byte forms, code points above U+10FFFF and UTF-16
    // surrogates; ED A0 80 decodes to 0xD800 and so returns 0.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

} // namespace

std::string localAddressText(const TcpSocket &s) {
    return addressText(s.family, s.local, s.ifindex);
}
std::string remoteAddressText(const TcpSocket &s) {
    return addressText(s.family, s.remote, s.ifindex);
}

bool isIPv6Text(std::string_view address) {
    return address.find(':') != std::string_view::npos;
}

std::string_view powerShellStateName(std::uint8_t state) {
    switch (state) {
    case 1:
        return "Established";
    case 2:
        return "SynSent";
    case 3:
    case 12:
        return "SynReceived";
    case 4:
        return "FinWait1";
    case 5:
        return "FinWait2";
    case 6:
        return "TimeWait";
    case 7:
        return "Bound";
    case 8:
        return "CloseWait";
    case 9:
        return "LastAck";
    case 10:
        return "Listen";
    case 11:
        return "Closing";
    default:
        return "Closed";
    }
}

// Uses the same codes as powerShellStateName, but code 7 and unknown codes give an empty name,
// which the netstat listing uses to drop the socket.
std::string_view netstatStateName(std::uint8_t state) {
    switch (state) {
    case 1:
        return "ESTABLISHED";
    case 2:
        return "SYN_SENT";
    case 3:
    case 12:
        return "SYN_RECEIVED";
    case 4:
        return "FIN_WAIT_1";
    case 5:
        return "FIN_WAIT_2";
    case 6:
        return "TIME_WAIT";
    case 8:
        return "CLOSE_WAIT";
    case 9:
        return "LAST_ACK";
    case 10:
        return "LISTENING";
    case 11:
        return "CLOSING";
    default:
        return ""; // bound-only sockets are not shown by netstat
    }
}

void appendJSONString(std::string &out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else if (c >= 0x80) {
            const std::size_t len = utf8Length(text);
            if (len == 0) {
                // An invalid lead or continuation byte becomes U+FFFD and only that byte is
                // consumed, so the next byte is examined afresh.
                out += "\\ufffd";
                text.remove_prefix(1);
            } else {
                out.append(text.substr(0, len));
                text.remove_prefix(len);
            }
            continue;
        } else {
            out += static_cast<char>(c);
        }
        text.remove_prefix(1);
    }
    out += '"';
}

std::string convertToJson(const std::vector<std::string> &objects) {
    if (objects.empty())
        return {};
    // A single object is written bare, not as a one-element array.
    if (objects.size() == 1)
        return objects[0] + "\r\n";
    std::size_t total = 4;
    for (const auto &o : objects)
        total += o.size() + 1;
    std::string out;
    out.reserve(total);
    out += '[';
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (i)
            out += ',';
        out += objects[i];
    }
    out += "]\r\n";
    return out;
}

void appendCSVField(std::string &out, std::string_view text) {
    out += '"';
    for (char c : text) {
        // Embedded quotes are doubled, so a"b is written as "a""b".
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

std::string groupThousands(std::uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the count of digits from it to the end is a multiple of
        // three: 1234567 gets commas before indexes 1 and 4, giving 1,234,567.
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

void appendColumn(std::string &out, std::string_view text, std::size_t width) {
    out.append(text);
    // Text at or beyond the width still gets one space, so adjacent columns never run together.
    out.append(text.size() < width ? width - text.size() : 1, ' ');
}

} // namespace parvel::shims
