#pragma once

// Running the operating system's tools as hidden child processes and capturing what they print.
// Every failure comes back as an error text; nothing here throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace parvel::capture {

// The most standard output a tool may write: far above what the capture queries print on a busy
// machine (a connection row is under 200 bytes, so this holds some 80,000 of them), and small
// enough that reading and decoding it never threatens the service's memory.
inline constexpr std::size_t kMaxToolOutput = 16 * 1024 * 1024;

struct RunOptions {
    // A child that never ends would stop the collector for good, so every child gets a limit.
    std::chrono::milliseconds timeout{15000};
    std::size_t maxOutput = kMaxToolOutput;
};

// Runs program (found on PATH) with args, waits for it and returns its complete standard
// output. Fails when it cannot be started, ends with a non-zero exit code ("exit status 1"),
// is killed by a signal ("killed by signal 11"), runs past the time limit ("timed out after
// 15s") or writes more than the output limit ("output exceeds 16 MiB"; the child is killed
// then); whatever it wrote is then discarded. Standard error is never part of the output or the
// error.
std::expected<std::string, std::string> runHidden(const std::string &program,
                                                  const std::vector<std::string> &args, RunOptions opts = {});

// powershell.exe -NoProfile -ExecutionPolicy Bypass -Command <script>
std::expected<std::string, std::string> runPowerShell(const std::string &script, RunOptions opts = {});

// cmd /C <commandLine>
std::expected<std::string, std::string> runCmd(const std::string &commandLine, RunOptions opts = {});

// Starts a child without waiting for it (used for browser starts): true when it started.
bool startDetached(const std::string &program, const std::vector<std::string> &args);

// "exit status 1"; codes of 65536 and more in hexadecimal: "exit status 0xc0000005".
std::string exitStatusText(std::int64_t code);

// "timed out after 15s", or "timed out after 250ms" for a limit that is no whole second.
std::string timeoutText(std::chrono::milliseconds limit);

// "output exceeds 16 MiB", or "output exceeds 1000 bytes" for a limit that is no whole MiB.
std::string outputLimitText(std::size_t limit);

} // namespace parvel::capture
