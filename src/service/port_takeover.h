#pragma once

// Taking the dashboard port over from an older instance of this program that still holds it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace parvel::service {

// The process ids of the lines of `netstat -ano -p tcp | findstr :PORT` whose local address
// ends in ":" and the port, in output order and once per line; 0 and ownPid are skipped.
std::vector<std::int64_t> portHolderPIDs(std::string_view output, std::string_view port, std::int64_t ownPid);

// True when a process-map name names this program: equal without regard to letter case, with a
// trailing ".exe" ignored on both sides.
bool sameProgram(std::string_view mapName, std::string_view ownName);

struct TakeoverTools {
    std::function<std::string(std::int64_t pid)> programName; // the process map's name, or ""
    std::function<bool(const std::string &commandLine, std::string &output)> runCmd;
    std::int64_t ownPid = 0;
    std::string ownName;
};

// Stops the instances of this program that hold the port: each qualifying line is logged and
// sent "taskkill /PID N /F". True when at least one kill command was run. Holders that are some
// other program are left running.
bool killPIDsOnPort(const std::string &port, const TakeoverTools &tools);
// The same with the real tools.
bool killPIDsOnPort(const std::string &port);

} // namespace parvel::service
