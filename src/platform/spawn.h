#pragma once

// Starting child processes: the one primitive under the tool runner. Each OS supplies it in its
// own file (spawn_posix.cpp here; a Windows file starts the child with a hidden window).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace parvel::platform {

// How a child that was started came to an end.
struct ChildEnd {
    enum class Kind { Exited, Signalled, TimedOut, OutputTooLarge };
    Kind kind = Kind::Exited;
    std::int64_t code = 0; // the exit code, or the signal number
    std::string output;    // everything the child wrote to standard output
};

// Finds a program on PATH the way the tool runner does: a name with a directory part is taken
// as it stands; otherwise each non-empty PATH entry is tried in order for an executable file.
// The error carries the reason, e.g. "executable file not found in PATH".
std::expected<std::string, std::string> findProgram(const std::string &program);

// Runs program with args (args excludes the program name), standard input from the null
// device, standard output captured, standard error read and dropped, the parent's environment
// and working directory. Waits for the child to end. Past the time limit, or as soon as its
// standard output grows beyond maxOutput bytes, the child and every process of its process group
// are killed and reaped, and the result says TimedOut or OutputTooLarge with no output. The
// error is set only when the child could not be started.
std::expected<ChildEnd, std::string> runChild(const std::string &program,
                                              const std::vector<std::string> &args,
                                              std::chrono::milliseconds timeout, std::size_t maxOutput);

// Starts program with args in a session of its own, its standard streams on the null device,
// and does not wait for it (it is reaped in the background). True when it started.
bool startChildDetached(const std::string &program, const std::vector<std::string> &args);

} // namespace parvel::platform
