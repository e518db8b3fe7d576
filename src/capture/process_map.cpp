/*
 * Builds the PID-to-program-name map from one of two tool outputs: decoded Get-Process rows, whose
 * names programNameOf and windowsBaseName normalise, or the CSV that tasklist prints. processMap
 * tries the PowerShell path first and turns to tasklist only when that path gives no entry. The
 * halves that do no I/O take text or rows, so they can be fed directly.
 */
#include "capture/process_map.h"

#include "capture/addresses.h"
#include "capture/csv_reader.h"
#include "capture/runner.h"
#include "service/textform.h"

namespace parvel::capture {
namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// Length of a leading volume name: "C:" or "\\server\share".
std::size_t volumeLength(std::string_view path) {
    // A drive letter of either case followed by a colon is two characters, so "C:\Windows" gives
    // 2. A colon after a digit, or a colon alone, gives 0.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return 2;
    // A share name needs two leading separators, a server name and a share name. "\\srv\share\dir"
    // stops at the separator after "share" and gives 11, while "\\srv" or "\\srv\\x" gives 0.
    if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
        std::size_t i = 2;
        while (i < path.size() && !isSeparator(path[i]))
            ++i;
        if (i + 1 < path.size() && !isSeparator(path[i + 1])) {
            ++i;
            while (i < path.size() && !isSeparator(path[i]))
                ++i;
            return i;
        }
    }
    return 0;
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

} // namespace

std::string windowsBaseName(std::string_view path) {
    path.remove_prefix(volumeLength(path));
    // Trailing separators are dropped before the search, so "C:\dir\app.exe\" gives "app.exe",
    // while "C:" or "\\srv\share" leaves nothing.
    while (!path.empty() && isSeparator(path.back()))
        path.remove_suffix(1);
    const std::size_t sep = path.find_last_of("\\/");
    if (sep != std::string_view::npos)
        path.remove_prefix(sep + 1);
    return std::string(path);
}

std::string programNameOf(const psProc &row) {
    std::string name = row.ProcessName;
    if (name.empty() && !row.Path.empty())
        name = windowsBaseName(row.Path);
    // An empty name, from an empty ProcessName and an empty Path, stays empty rather than becoming
    // ".exe". "chrome" becomes "chrome.exe", and "App.EXE" is kept as it is.
    if (!name.empty() && !endsWithExe(name))
        name += ".exe";
    return name;
}

ProcessMap processMapFromRows(const std::vector<psProc> &rows) {
    ProcessMap map;
    map.reserve(rows.size());
    // When an Id repeats, the name from its last row is kept.
    for (const auto &row : rows)
        map[row.Id] = programNameOf(row);
    return map;
}

ProcessMap processMapFromTasklistCSV(std::string_view output) {
    ProcessMap map;
    const auto records = readCSV(output);
    if (!records)
        return map;
    for (const auto &record : *records) {
        if (record.size() < 2)
            continue;
        // Column 0 is the image name and column 1 the PID. A later record with the same PID
        // overwrites an earlier one.
        map[service::parseDecimalInt(trimSpace(record[1]))] = record[0];
    }
    return map;
}

std::pair<ProcessMap, bool> processMapPS() {
    const auto output = runPowerShell(kGetProcessScript);
    if (!output)
        return {{}, false};
    const auto rows = decodeJSONRows<psProc>(*output);
    if (!rows || rows->empty)
        return {{}, false};
    ProcessMap map = processMapFromRows(rows->rows);
    // An empty map counts as a failure, so processMap falls back to tasklist.
    const bool ok = !map.empty();
    return {std::move(map), ok};
}

ProcessMap processMapTasklist() {
    const auto output = runCmd(kTasklistCommand);
    if (!output)
        return {};
    return processMapFromTasklistCSV(*output);
}

std::pair<ProcessMap, std::string> processMap() {
    auto [map, ok] = processMapPS();
    if (ok)
        return {std::move(map), kProcessMapPowerShell};
    return {processMapTasklist(), kProcessMapTasklist};
}

} // namespace parvel::capture
