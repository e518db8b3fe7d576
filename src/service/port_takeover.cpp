/*
 * Stops older instances of this program that hold a TCP port. The netstat output for the port is
 * parsed into process ids, each id's process-map name is compared with this program's own, and
 * each match is logged and killed. TakeoverTools carries the command runner, the name lookup, the
 * own PID and the own name, so the decision logic can run on tools supplied by a caller. The
 * one-argument overload fills them with the real runner and a process map that is built at most
 * once per call.
 */
#include "service/port_takeover.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "capture/process_map.h"
#include "capture/runner.h"
#include "capture/text_lines.h"
#include "platform/platform.h"
#include "service/logger.h"
#include "service/textform.h"

namespace parvel::service {
namespace {

std::string withoutExe(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (lower.size() >= 4 && lower.ends_with(".exe"))
        lower.resize(lower.size() - 4);
    return lower;
}

} // namespace

std::vector<std::int64_t> portHolderPIDs(std::string_view output, std::string_view port, std::int64_t ownPid) {
    std::vector<std::int64_t> pids;
    const std::string suffix = ":" + std::string(port);
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string_view::npos)
            end = output.size();
        std::string_view line = output.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const auto cols = capture::splitFields(line);
        if (cols.size() < 5 || !cols[1].ends_with(suffix))
            continue;
        // Text that is no decimal integer reads as 0, which is skipped like PID 0 itself.
        const std::int64_t pid = parseDecimalInt(cols.back());
        if (pid == 0 || pid == ownPid)
            continue;
        pids.push_back(pid);
    }
    return pids;
}

bool sameProgram(std::string_view mapName, std::string_view ownName) {
    return !mapName.empty() && withoutExe(mapName) == withoutExe(ownName);
}

bool killPIDsOnPort(const std::string &port, const TakeoverTools &tools) {
    std::string output;
    if (!tools.runCmd("netstat -ano -p tcp | findstr :" + port, output))
        return false;
    // Blank output means there is no holder, and returning here skips building the process map.
    if (output.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
        return false;
    bool killed = false;
    for (const std::int64_t pid : portHolderPIDs(output, port, tools.ownPid)) {
        // Only an older instance of this program is stopped; a server of some other program
        // that happens to use the port keeps running.
        if (!sameProgram(tools.programName(pid), tools.ownName))
            continue;
        logf("Stopping process on Parvel port %s: PID %lld", port.c_str(), static_cast<long long>(pid));
        std::string ignored;
        // The kill command's result is not checked, so true means a command was run, not that a
        // process stopped.
        tools.runCmd("taskkill /PID " + std::to_string(pid) + " /F", ignored);
        killed = true;
    }
    return killed;
}

bool killPIDsOnPort(const std::string &port) {
    TakeoverTools tools;
    tools.ownPid = platform::ownPid();
    tools.ownName = platform::executableName();
    tools.runCmd = [](const std::string &commandLine, std::string &output) {
        auto result = capture::runCmd(commandLine);
        if (!result)
            return false;
        output = std::move(*result);
        return true;
    };
    // The map is built once, on the first line that needs it.
    std::optional<capture::ProcessMap> names;
    tools.programName = [&names](std::int64_t pid) -> std::string {
        if (!names)
            names = capture::processMap().first;
        const auto it = names->find(pid);
        // A PID missing from the map gives "", which sameProgram never accepts.
        return it == names->end() ? "" : it->second;
    };
    return killPIDsOnPort(port, tools);
}

} // namespace parvel::service
