// Stand-in for cmd on systems without it. It answers the fixed command lines of the capture
// (netstat -ano -p tcp, tasklist /fo csv /nh, netstat -e) from the kernel, in the Windows
// column and CSV forms, and the two of the port takeover (netstat piped into findstr for a port,
// taskkill of one PID). It never hands text to a shell; anything else is refused.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "capture/tool_commands.h"
#include "format.h"
#include "kernel.h"

using namespace parvel::shims;

namespace {

int fail(const std::string &message) {
    std::fprintf(stderr, "cmd (stand-in): %s\n", message.c_str());
    return 1;
}

int emit(const std::string &text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}

std::string bracketed(const std::string &address, std::uint16_t port) {
    if (isIPv6Text(address))
        return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

std::expected<std::string, std::string> netstatTCPText() {
    auto sockets = listTcpSockets();
    if (!sockets)
        return std::unexpected(sockets.error());
    std::unordered_set<std::uint64_t> inodes;
    for (const auto &s : *sockets)
        if (s.inode && !netstatStateName(s.state).empty())
            inodes.insert(s.inode);
    const auto owners = socketOwners(inodes);
    std::string out =
        "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State  "
        "         PID\r\n";
    out.reserve(out.size() + sockets->size() * 96);
    for (const auto &s : *sockets) {
        const std::string_view state = netstatStateName(s.state);
        if (state.empty())
            continue;
        const auto owner = owners.find(s.inode);
        out += "  TCP    ";
        appendColumn(out, bracketed(localAddressText(s), s.localPort), 23);
        appendColumn(out, bracketed(remoteAddressText(s), s.remotePort), 23);
        appendColumn(out, state, 16);
        out += std::to_string(owner == owners.end() ? 0 : owner->second);
        out += "\r\n";
    }
    return out;
}

int netstatTCP() {
    const auto text = netstatTCPText();
    return text ? emit(*text) : fail(text.error());
}

// "netstat -ano -p tcp | findstr :PORT": the lines that contain ":PORT". Like findstr, exit
// status 1 when no line matches.
int netstatFindPort(std::string_view port) {
    const auto text = netstatTCPText();
    if (!text)
        return fail(text.error());
    const std::string needle = ":" + std::string(port);
    std::string out;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t end = text->find('\n', pos);
        end = end == std::string::npos ? text->size() : end + 1;
        const std::string_view line(text->data() + pos, end - pos);
        if (line.find(needle) != std::string_view::npos)
            out += line;
        pos = end;
    }
    if (out.empty())
        return 1;
    return emit(out);
}

// "taskkill /PID N /F": ends the process at once, with taskkill's messages and exit codes.
int taskkill(std::string_view pidText) {
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(pidText)));
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) {
        std::fprintf(stderr, "ERROR: The process \"%d\" not found.\r\n", static_cast<int>(pid));
        return 128;
    }
    return emit("SUCCESS: The process with PID " + std::to_string(pid) + " has been terminated.\r\n");
}

bool allDigits(std::string_view text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool endsWithExe(std::string_view name) {
    if (name.size() < 4)
        return false;
    std::string tail(name.substr(name.size() - 4));
    for (char &c : tail)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return tail == ".exe";
}

int tasklist() {
    std::string out;
    for (const auto &p : listProcesses(true)) {
        // Image names are file names with their extension, as the PowerShell query's names
        // become; the two methods must name a program alike.
        std::string image = p.name;
        if (!endsWithExe(image))
            image += ".exe";
        appendCSVField(out, image);
        out += ',';
        appendCSVField(out, std::to_string(p.pid));
        // Session columns have no counterpart here; the product reads only the first two.
        out += ",\"Console\",\"1\",";
        appendCSVField(out, groupThousands(p.rssKiB) + " K");
        out += "\r\n";
    }
    return emit(out);
}

int netstatE() {
    auto interfaces = listInterfaces();
    if (!interfaces)
        return fail(interfaces.error());
    InterfaceCounters total;
    for (const auto &i : *interfaces) {
        total.rxBytes += i.rxBytes;
        total.txBytes += i.txBytes;
        total.rxPackets += i.rxPackets;
        total.txPackets += i.txPackets;
        total.rxMulticast += i.rxMulticast;
        total.rxErrors += i.rxErrors;
        total.txErrors += i.txErrors;
        total.rxDrop += i.rxDrop;
        total.txDrop += i.txDrop;
    }
    // Received and sent stand apart by a slash: two numbers separated only by spaces would be
    // read as one by the product's counter reading.
    char line[160];
    std::string out = "Interface Statistics\r\n\r\n";
    auto row = [&](const char *label, std::uint64_t rx, std::uint64_t tx) {
        std::snprintf(line, sizeof line, "%-22s%16llu / %15llu\r\n", label,
                      static_cast<unsigned long long>(rx), static_cast<unsigned long long>(tx));
        out += line;
    };
    std::snprintf(line, sizeof line, "%-22s%16s / %15s\r\n\r\n", "", "Received", "Sent");
    out += line;
    row("Bytes", total.rxBytes, total.txBytes);
    row("Unicast packets", total.rxPackets - total.rxMulticast, total.txPackets);
    row("Non-unicast packets", total.rxMulticast, 0);
    row("Discards", total.rxDrop, total.txDrop);
    row("Errors", total.rxErrors, total.txErrors);
    std::snprintf(line, sizeof line, "%-22s%16d\r\n", "Unknown protocols", 0);
    out += line;
    return emit(out);
}

struct Command {
    std::string_view line;
    int (*run)();
};

// Exact command lines only. Commands with arguments (a port filter, a PID to end) get a parser
// of their own next to this table.
constexpr Command kCommands[] = {
    {parvel::capture::kNetstatTCPCommand, netstatTCP},
    {parvel::capture::kTasklistCommand, tasklist},
    {parvel::capture::kNetstatECommand, netstatE},
};

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() != 2 || (args[0] != "/C" && args[0] != "/c"))
        return fail("only /C <command line> is supported");
    for (const auto &c : kCommands)
        if (args[1] == c.line)
            return c.run();
    // The two command lines of the port takeover carry a number; nothing else may follow it.
    constexpr std::string_view findPort = "netstat -ano -p tcp | findstr :";
    if (args[1].starts_with(findPort) && allDigits(args[1].substr(findPort.size())))
        return netstatFindPort(args[1].substr(findPort.size()));
    constexpr std::string_view killPrefix = "taskkill /PID ";
    constexpr std::string_view killSuffix = " /F";
    if (args[1].starts_with(killPrefix) && args[1].ends_with(killSuffix) &&
        args[1].size() > killPrefix.size() + killSuffix.size()) {
        const auto pid = args[1].substr(killPrefix.size(), args[1].size() - killPrefix.size() - killSuffix.size());
        if (allDigits(pid))
            return taskkill(pid);
    }
    return fail("'" + std::string(args[1]) + "' is not a supported command");
}
