// Stand-in for powershell.exe on systems without it. It answers the three fixed queries of the
// capture (TCP connections, processes, adapter statistics) from the kernel, in the compact JSON
// that ConvertTo-Json writes. Anything else is refused.

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "capture/tool_commands.h"
#include "format.h"
#include "kernel.h"

using namespace parvel::shims;

namespace {

int fail(const std::string &message) {
    std::fprintf(stderr, "powershell.exe (stand-in): %s\n", message.c_str());
    return 1;
}

// Standard output in as few writes as the pipe takes, without a stdio buffer in between.
int emit(const std::string &text) {
    // Loops because a pipe may take only part of the text per write; EINTR is retried, and any
    // other error or a zero-byte write returns 1, which becomes the exit status.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Each object is written straight into the one output text, ConvertTo-Json's pipeline form
// around them (see convertToJson), so no object is held as a text of its own.
class JsonPipeline {
public:
    // The four extra bytes hold the brackets and the closing "\r\n". Whether to add brackets is
    // decided from count alone, so next() must be called exactly count times or the output is
    // malformed.
    JsonPipeline(std::size_t count, std::size_t bytesPerObject) : count_(count) {
        out_.reserve(count * bytesPerObject + 4);
        if (count_ > 1)
            out_ += '[';
    }
    // The text to append the next object to.
    std::string &next() {
        // Post-increment puts a comma before every object but the first: three objects give
        // "[a,b,c]\r\n", one gives "a\r\n".
        if (index_++ > 0)
            out_ += ',';
        return out_;
    }
    int emit() {
        if (count_ > 1)
            out_ += ']';
        // With no objects nothing is written at all, matching ConvertTo-Json on an empty pipeline.
        if (count_ > 0)
            out_ += "\r\n";
        return ::emit(out_);
    }

private:
    std::size_t count_;
    std::size_t index_ = 0;
    std::string out_;
};

void appendNumber(std::string &out, std::uint64_t value) {
    char buf[24];
    // to_chars writes no terminator, so only the digits up to ptr are appended; 24 bytes covers
    // the 20 digits of the largest uint64.
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
}

// A separate signed overload, because pids are signed and writing one through the unsigned
// overload would turn -1 into a huge number.
void appendNumber(std::string &out, std::int64_t value) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
}

int getNetTCPConnection() {
    auto sockets = listTcpSockets();
    if (!sockets)
        return fail(sockets.error());
    // The rows point into *sockets, which stays unchanged until the rows are used, so the pointers
    // remain valid.
    struct Row {
        const TcpSocket *socket;
        std::string local, remote;
    };
    std::vector<Row> rows;
    rows.reserve(sockets->size());
    std::unordered_set<std::uint64_t> inodes;
    inodes.reserve(sockets->size());
    for (const auto &s : *sockets) {
        std::string remote = remoteAddressText(s);
        // The query's Where-Object filter, on the address text.
        if (remote.empty() || remote == "0.0.0.0" || remote == "::" || remote == "127.0.0.1" ||
            remote == "::1")
            continue;
        // Inode 0 marks a socket without a file, such as one in time-wait, and no process can own
        // it; leaving it out keeps the owner search from hunting for it.
        if (s.inode)
            inodes.insert(s.inode);
        rows.push_back({&s, localAddressText(s), std::move(remote)});
    }
    const auto owners = socketOwners(inodes);
    // 176 is only a size estimate per object; a longer object just grows the string.
    JsonPipeline json(rows.size(), 176);
    for (const auto &r : rows) {
        const auto owner = owners.find(r.socket->inode);
        std::string &o = json.next();
        o += "{\"Protocol\":\"TCP\",\"LocalAddress\":";
        appendJSONString(o, r.local);
        o += ",\"LocalPort\":";
        appendNumber(o, std::uint64_t{r.socket->localPort});
        o += ",\"RemoteAddress\":";
        appendJSONString(o, r.remote);
        o += ",\"RemotePort\":";
        appendNumber(o, std::uint64_t{r.socket->remotePort});
        o += ",\"State\":";
        appendJSONString(o, powerShellStateName(r.socket->state));
        o += ",\"OwningProcess\":";
        // A socket with no found owner, including an inode-0 one, is reported as process 0.
        appendNumber(o, owner == owners.end() ? std::int64_t{0} : owner->second);
        o += '}';
    }
    return json.emit();
}

int getProcess() {
    const auto processes = listProcesses(false);
    JsonPipeline json(processes.size(), 96);
    for (const auto &p : processes) {
        std::string &o = json.next();
        o += "{\"Id\":";
        appendNumber(o, p.pid);
        o += ",\"ProcessName\":";
        appendJSONString(o, p.name);
        o += ",\"Path\":";
        if (p.path.empty())
            o += "null";
        else
            appendJSONString(o, p.path);
        o += '}';
    }
    return json.emit();
}

int getNetAdapterStatistics() {
    auto interfaces = listInterfaces();
    if (!interfaces)
        return fail(interfaces.error());
    JsonPipeline json(interfaces->size(), 96);
    for (const auto &i : *interfaces) {
        std::string &o = json.next();
        o += "{\"Name\":";
        appendJSONString(o, i.name);
        o += ",\"ReceivedBytes\":";
        appendNumber(o, i.rxBytes);
        o += ",\"SentBytes\":";
        appendNumber(o, i.txBytes);
        o += '}';
    }
    return json.emit();
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    // Only this exact five-argument form is accepted; the script must equal one of the capture's
    // script constants byte for byte, so any other text, even with different whitespace, is
    // refused.
    if (args.size() != 5 || args[0] != "-NoProfile" || args[1] != "-ExecutionPolicy" || args[2] != "Bypass" ||
        args[3] != "-Command")
        return fail("only -NoProfile -ExecutionPolicy Bypass -Command <script> is supported");
    const std::string_view script = args[4];
    if (script == parvel::capture::kGetNetTCPConnectionScript)
        return getNetTCPConnection();
    if (script == parvel::capture::kGetProcessScript)
        return getProcess();
    if (script == parvel::capture::kAdapterStatsScript)
        return getNetAdapterStatistics();
    return fail("unsupported script: " + std::string(script));
}
