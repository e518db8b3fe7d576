// Address texts: cleanIP, validRemote, splitAddr and the two address parsers (capture's and
// geolocation's), checked against each other and against the C library's inet_pton.

#include <arpa/inet.h>
#include <cstring>

#include "capture/addresses.h"
#include "capture/connections.h"
#include "fuzz_support.h"
#include "geo/ip_address.h"

using namespace parvel;
using namespace parvel::capture;

namespace {

// The 16-byte form geolocation uses, with IPv4 as ::ffff:a.b.c.d.
std::array<std::uint8_t, 16> mappedBytes(const IPAddress &ip) {
    if (!ip.v4)
        return ip.bytes;
    std::array<std::uint8_t, 16> out{};
    out[10] = out[11] = 0xff;
    std::memcpy(&out[12], ip.bytes.data(), 4);
    return out;
}

std::string lowerCase(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string upperCase(std::string text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

void checkParsers(const std::string &text) {
    const auto ours = parseIP(text);
    const auto geoParsed = geo::parseIpAddress(text);
    // inet_pton reads a C string; text with a NUL inside is no address for anybody.
    const bool hasNul = text.find('\0') != std::string::npos;
    std::array<std::uint8_t, 16> system{};
    const bool colon = text.find(':') != std::string::npos;
    const bool systemOk = !hasNul && inet_pton(colon ? AF_INET6 : AF_INET, text.c_str(), system.data()) == 1;
    FUZZ_CHECK(ours.has_value() == systemOk);
    FUZZ_CHECK(geoParsed.has_value() == systemOk);
    if (!ours)
        return;
    FUZZ_CHECK(ours->v4 == !colon);
    FUZZ_CHECK(std::memcmp(ours->bytes.data(), system.data(), ours->v4 ? 4 : 16) == 0);
    FUZZ_CHECK(mappedBytes(*ours) == geoParsed->Bytes);
    const std::array<std::uint8_t, 12> mappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    FUZZ_CHECK(geo::isIPv4(*geoParsed) ==
               (ours->v4 || std::memcmp(ours->bytes.data(), mappedPrefix.data(), mappedPrefix.size()) == 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(fuzz::asText(data, size));
    checkParsers(text);

    // cleanIP only ever shortens: a piece of the text without a zone; a text with no brackets and
    // no zone only loses the white space around it.
    const std::string clean = cleanIP(text);
    FUZZ_CHECK(text.find(clean) != std::string::npos);
    FUZZ_CHECK(clean.find('%') == std::string::npos);
    if (text.find_first_of("[]%") == std::string::npos)
        FUZZ_CHECK(clean == trimSpace(text));
    checkParsers(clean);

    // validRemote takes exactly the parseable addresses that are no loopback, unspecified or
    // multicast address, whatever the letter case; geolocation agrees on loopback.
    const bool valid = validRemote(text);
    const auto parsed = parseIP(text);
    if (valid)
        FUZZ_CHECK(parsed.has_value());
    if (parsed) {
        const auto g = geo::parseIpAddress(text);
        if (geo::isLoopbackAddress(*g))
            FUZZ_CHECK(!valid);
        FUZZ_CHECK(validRemote(lowerCase(text)) == valid && validRemote(upperCase(text)) == valid);
        // An IPv4 address is judged the same in its IPv4-mapped IPv6 form.
        if (parsed->v4)
            FUZZ_CHECK(validRemote("::ffff:" + text) == valid && validRemote("::FFFF:" + text) == valid);
    }

    // splitAddr: the port is what follows the last separator, the host what comes before it.
    const std::string_view trimmed = trimSpace(text);
    const auto [host, port] = splitAddr(text);
    FUZZ_CHECK(trimmed.find(host) != std::string_view::npos);
    if (trimmed.find(':') == std::string_view::npos) {
        FUZZ_CHECK(host == trimmed && port.empty());
    } else {
        // With a separator the host loses the brackets around it.
        FUZZ_CHECK(host.empty() ||
                   (host.front() != '[' && host.front() != ']' && host.back() != '[' && host.back() != ']'));
        FUZZ_CHECK(trimmed.ends_with(":" + port));
        if (!trimmed.starts_with('[') || trimmed.find("]:") == std::string_view::npos)
            FUZZ_CHECK(port.find(':') == std::string::npos);
    }

    // An address as netstat writes it, [v6]:port or v4:port, splits back into itself, and a
    // line carrying it gives a connection exactly when the address is an external peer.
    if (parseIP(clean)) {
        const bool v6 = clean.find(':') != std::string::npos;
        const std::string remote = (v6 ? "[" + clean + "]" : clean) + ":443";
        FUZZ_CHECK(splitAddr(remote) == std::make_pair(clean, std::string("443")));
        const auto result =
            connsFromNetstat("  TCP    10.0.0.8:555    " + remote + "    ESTABLISHED     812\r\n",
                             ProcessMap{{812, "chrome.exe"}});
        FUZZ_CHECK(result.rawRows == 1);
        FUZZ_CHECK(result.conns.size() == (validRemote(clean) ? 1u : 0u));
        if (!result.conns.empty())
            FUZZ_CHECK(result.conns[0].RemoteIP == clean && result.conns[0].RemotePort == "443" &&
                       result.conns[0].Remote == remote && result.conns[0].Program == "chrome.exe");
    }
    return 0;
}
