// netstat -ano -p tcp output: the line reader, the column splitter and the connections built
// from the lines.

#include "capture/addresses.h"
#include "capture/connections.h"
#include "capture/text_lines.h"
#include "fuzz_support.h"

using namespace parvel;
using namespace parvel::capture;

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool hasBlank(std::string_view text) {
    for (char c : text)
        if (isBlank(c))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input = fuzz::asText(data, size);

    // Lines are consecutive pieces of the input, without line feeds, each within the limit.
    std::size_t lines = 0, tcpLines = 0;
    const char *next = input.data();
    forEachLine(input, [&](std::string_view line) {
        FUZZ_CHECK(line.data() == next);
        FUZZ_CHECK(line.find('\n') == std::string_view::npos && line.size() <= kMaxLineBytes);
        next = line.data() + line.size();
        if (next < input.data() + input.size() && *next == '\r')
            ++next;
        if (next < input.data() + input.size()) {
            FUZZ_CHECK(*next == '\n');
            ++next;
        }
        ++lines;
        if (trimSpace(line).starts_with("TCP"))
            ++tcpLines;

        // Columns are the non-blank runs of the line, in order, covering all of its non-blank bytes.
        const auto fields = splitFields(line);
        std::size_t covered = 0, at = 0;
        for (std::string_view f : fields) {
            FUZZ_CHECK(!f.empty() && !hasBlank(f));
            FUZZ_CHECK(f.data() >= line.data() + at);
            at = static_cast<std::size_t>(f.data() - line.data()) + f.size();
            FUZZ_CHECK(at == line.size() || isBlank(line[at]));
            covered += f.size();
        }
        std::size_t nonBlank = 0;
        for (char c : line)
            nonBlank += !isBlank(c);
        FUZZ_CHECK(covered == nonBlank);
        return true;
    });

    const ProcessMap names = {{4, "System"}, {812, "chrome.exe"}, {0, ""}};
    CaptureResult result = connsFromNetstat(input, names);
    FUZZ_CHECK(result.rawRows == static_cast<std::int64_t>(tcpLines));
    FUZZ_CHECK(result.conns.size() <= tcpLines && tcpLines <= lines);
    for (const Conn &c : result.conns) {
        FUZZ_CHECK(c.Protocol == "TCP");
        FUZZ_CHECK(validRemote(c.RemoteIP));
        // Columns stay whole: no blanks inside, the remote column splits into the address and port.
        FUZZ_CHECK(!c.Local.empty() && !hasBlank(c.Local) && !hasBlank(c.Remote) && !hasBlank(c.State));
        const auto [host, port] = splitAddr(c.Remote);
        FUZZ_CHECK(cleanIP(host) == c.RemoteIP && port == c.RemotePort);
        FUZZ_CHECK(c.Program == programFor(names, c.PID) && !c.Program.empty());
    }
    // Line ends of either form give the same connections.
    const CaptureResult crlf = connsFromNetstat(fuzz::withCRLF(input), names);
    FUZZ_CHECK(crlf.rawRows == result.rawRows && crlf.conns == result.conns);

    sortConns(result.conns);
    fuzz::checkConnsEncode(result.conns);
    return 0;
}
