/*
 * Collects the machine's TCP connections to external peers and records each attempt in the live
 * state. collectConnections tries collectPowerShellTCP first and, on its error, collectNetstatTCP.
 * Each of those builds the process-name map, runs its tool, turns the output into Conn records
 * through connsFromRows or connsFromNetstat, drops peers that fail validRemote and sorts the rest.
 * Writes to state.liveCapture happen only under a unique lock on state.stateMu.
 */
#include "capture/connections.h"

#include <algorithm>
#include <mutex>

#include "capture/addresses.h"
#include "capture/runner.h"
#include "capture/text_lines.h"
#include "service/logger.h"
#include "service/textform.h"

namespace parvel::capture {
namespace {

// Not called when a method fails or when PowerShell returns empty output, so the previous map
// method then stays.
void setProcessMapMethod(tracking::LiveState &state, const std::string &method) {
    std::unique_lock lock(state.stateMu);
    state.liveCapture.ProcessMapMethod = method;
}

} // namespace

std::string programFor(const ProcessMap &names, std::int64_t pid) {
    const auto it = names.find(pid);
    if (it != names.end() && !it->second.empty())
        return it->second;
    return "PID " + std::to_string(pid);
}

std::vector<Conn> connsFromRows(const std::vector<psTCP> &rows, const ProcessMap &names) {
    std::vector<Conn> conns;
    conns.reserve(rows.size());
    for (const auto &row : rows) {
        // Rows whose peer fails validRemote are dropped without trace; the caller counts rawRows
        // before this filter.
        std::string remoteIP = cleanIP(row.RemoteAddress);
        if (!validRemote(remoteIP))
            continue;
        Conn c;
        c.PID = toInt(row.OwningProcess);
        // The port goes through toInt, so a string "443" and a number 443 both become "443".
        c.RemotePort = std::to_string(toInt(row.RemotePort));
        c.Local = cleanIP(row.LocalAddress) + ":" + std::to_string(toInt(row.LocalPort));
        c.Program = programFor(names, c.PID);
        c.State = jsonValueText(row.State);
        // Remote is built before remoteIP is moved into RemoteIP on the next line; swapping the
        // two would read a moved-from string.
        c.Remote = remoteIP + ":" + c.RemotePort;
        c.RemoteIP = std::move(remoteIP);
        conns.push_back(std::move(c));
    }
    return conns;
}

CaptureResult connsFromNetstat(std::string_view output, const ProcessMap &names) {
    CaptureResult result;
    forEachLine(output, [&](std::string_view line) {
        line = trimSpace(line);
        // Only trimmed lines starting with "TCP" are rows; headers and blank lines are skipped.
        if (!line.starts_with("TCP"))
            return true;
        // Counted before the column check, so short lines still count as raw rows.
        ++result.rawRows;
        const auto cols = splitFields(line);
        if (cols.size() < 5)
            return true;
        // Columns are protocol, local, foreign, state and PID; the PID is taken from the last one.
        const std::int64_t pid = service::parseDecimalInt(cols.back());
        auto [host, port] = splitAddr(cols[2]);
        std::string remoteIP = cleanIP(host);
        if (!validRemote(remoteIP))
            return true;
        Conn c;
        // Unlike the PowerShell path, Local and Remote keep netstat's text as printed.
        c.Local = std::string(cols[1]);
        c.Remote = std::string(cols[2]);
        c.RemoteIP = std::move(remoteIP);
        c.RemotePort = std::move(port);
        c.State = std::string(cols[3]);
        c.PID = pid;
        c.Program = programFor(names, pid);
        result.conns.push_back(std::move(c));
        return true;
    });
    return result;
}

void sortConns(std::vector<Conn> &conns) {
    // A record is a few hundred bytes, so the order is found on indices and each record is then
    // moved once, instead of swapped many times over by the sort. std::string compares through
    // char_traits<char>, which orders bytes as unsigned values.
    std::vector<std::size_t> order(conns.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const Conn &a = conns[x], &b = conns[y];
        // Program decides first and RemoteIP only breaks ties; records equal on both may end in
        // any order.
        if (const int c = a.Program.compare(b.Program); c != 0)
            return c < 0;
        return a.RemoteIP.compare(b.RemoteIP) < 0;
    });
    std::vector<Conn> sorted;
    sorted.reserve(conns.size());
    for (const std::size_t i : order)
        sorted.push_back(std::move(conns[i]));
    conns = std::move(sorted);
}

std::expected<CaptureResult, std::string> collectPowerShellTCP(tracking::LiveState &state) {
    auto [names, namesMethod] = processMap();
    const auto output = runPowerShell(kGetNetTCPConnectionScript);
    if (!output)
        return std::unexpected(output.error());
    auto rows = decodeJSONRows<psTCP>(*output);
    if (!rows)
        return std::unexpected(rows.error());
    // Empty output is a success with no rows, and the map method is not recorded.
    if (rows->empty)
        return CaptureResult{};
    CaptureResult result;
    result.conns = connsFromRows(rows->rows, names);
    // The count before filtering, so it can exceed the number of kept connections.
    result.rawRows = static_cast<std::int64_t>(rows->rows.size());
    sortConns(result.conns);
    setProcessMapMethod(state, namesMethod);
    return result;
}

std::expected<CaptureResult, std::string> collectNetstatTCP(tracking::LiveState &state) {
    auto [names, namesMethod] = processMap();
    const auto output = runCmd(kNetstatTCPCommand);
    if (!output)
        return std::unexpected(output.error());
    CaptureResult result = connsFromNetstat(*output, names);
    sortConns(result.conns);
    setProcessMapMethod(state, namesMethod);
    return result;
}

void setCaptureStatus(tracking::LiveState &state, const std::string &method, const std::string &error,
                      std::int64_t rawRows, std::int64_t filteredRows, const Clock &clock) {
    std::unique_lock lock(state.stateMu);
    auto &c = state.liveCapture;
    c.Method = method;
    c.LastError = error;
    c.RawRows = rawRows;
    c.FilteredRows = filteredRows;
    c.LastRun = service::timestampText(clock.wall());
}

void setCaptureError(tracking::LiveState &state, const std::string &error, const Clock &clock) {
    std::unique_lock lock(state.stateMu);
    state.liveCapture.LastError = error;
    state.liveCapture.LastRun = service::timestampText(clock.wall());
}

std::expected<std::vector<Conn>, std::string> collectConnections(tracking::LiveState &state,
                                                                 const Clock &clock) {
    auto ps = collectPowerShellTCP(state);
    if (ps) {
        setCaptureStatus(state, kCapturePowerShell, "", ps->rawRows,
                         static_cast<std::int64_t>(ps->conns.size()), clock);
        return std::move(ps->conns);
    }
    // PowerShell's error only reaches the log; the recorded status names netstat.
    service::logLine("Get-NetTCPConnection fallback: " + ps.error());
    auto ns = collectNetstatTCP(state);
    if (!ns) {
        // When both methods fail, the counts are zeroed and netstat's error is the one stored.
        setCaptureStatus(state, kCaptureNetstat, ns.error(), 0, 0, clock);
        return std::unexpected(ns.error());
    }
    setCaptureStatus(state, kCaptureNetstat, "", ns->rawRows, static_cast<std::int64_t>(ns->conns.size()),
                     clock);
    return std::move(ns->conns);
}

} // namespace parvel::capture
