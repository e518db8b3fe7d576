// Stand-in for powershell.exe on systems without it. It answers the three fixed queries of the
// capture (TCP connections, processes, adapter statistics) from the kernel, in the compact JSON
// that ConvertTo-Json writes. Anything else is refused.

#include <cstdio>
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
    std::fprintf(stderr, "powershell.exe (stand-in): %s\n", message.c_str());
    return 1;
}

int emit(const std::string &text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int getNetTCPConnection() {
    auto sockets = listTcpSockets();
    if (!sockets)
        return fail(sockets.error());
    struct Row {
        const TcpSocket *socket;
        std::string local, remote;
    };
    std::vector<Row> rows;
    std::unordered_set<std::uint64_t> inodes;
    for (const auto &s : *sockets) {
        std::string remote = remoteAddressText(s);
        // The query's Where-Object filter, on the address text.
        if (remote.empty() || remote == "0.0.0.0" || remote == "::" || remote == "127.0.0.1" ||
            remote == "::1")
            continue;
        if (s.inode)
            inodes.insert(s.inode);
        rows.push_back({&s, localAddressText(s), std::move(remote)});
    }
    const auto owners = socketOwners(inodes);
    std::vector<std::string> objects;
    objects.reserve(rows.size());
    for (const auto &r : rows) {
        const auto owner = owners.find(r.socket->inode);
        std::string o = "{\"Protocol\":\"TCP\",\"LocalAddress\":";
        appendJSONString(o, r.local);
        o += ",\"LocalPort\":" + std::to_string(r.socket->localPort) + ",\"RemoteAddress\":";
        appendJSONString(o, r.remote);
        o += ",\"RemotePort\":" + std::to_string(r.socket->remotePort) + ",\"State\":";
        appendJSONString(o, powerShellStateName(r.socket->state));
        o += ",\"OwningProcess\":" + std::to_string(owner == owners.end() ? 0 : owner->second) + "}";
        objects.push_back(std::move(o));
    }
    return emit(convertToJson(objects));
}

int getProcess() {
    std::vector<std::string> objects;
    for (const auto &p : listProcesses(false)) {
        std::string o = "{\"Id\":" + std::to_string(p.pid) + ",\"ProcessName\":";
        appendJSONString(o, p.name);
        o += ",\"Path\":";
        if (p.path.empty())
            o += "null";
        else
            appendJSONString(o, p.path);
        o += '}';
        objects.push_back(std::move(o));
    }
    return emit(convertToJson(objects));
}

int getNetAdapterStatistics() {
    auto interfaces = listInterfaces();
    if (!interfaces)
        return fail(interfaces.error());
    std::vector<std::string> objects;
    for (const auto &i : *interfaces) {
        std::string o = "{\"Name\":";
        appendJSONString(o, i.name);
        o += ",\"ReceivedBytes\":" + std::to_string(i.rxBytes) +
             ",\"SentBytes\":" + std::to_string(i.txBytes) + "}";
        objects.push_back(std::move(o));
    }
    return emit(convertToJson(objects));
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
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
