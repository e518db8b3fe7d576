/*
 * Wraps platform::runChild so that each way a child can end becomes either its standard output or
 * one error text. The message helpers format the time and size limits taken from RunOptions.
 * runPowerShell and runCmd only fix the program and its leading arguments. Every exception is
 * caught and becomes an error text or false.
 */
#include "capture/runner.h"

#include <cstdio>

#include "platform/spawn.h"

namespace parvel::capture {

std::string exitStatusText(std::int64_t code) {
    char buf[64];
    // Codes of 65536 and above are printed in hexadecimal, so 3221225477 gives "exit status
    // 0xc0000005". Negative codes stay decimal.
    if (code >= 65536)
        std::snprintf(buf, sizeof buf, "exit status 0x%llx", static_cast<unsigned long long>(code));
    else
        std::snprintf(buf, sizeof buf, "exit status %lld", static_cast<long long>(code));
    return buf;
}

std::string timeoutText(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    // A zero limit reads "timed out after 0s".
    if (ms % 1000 == 0)
        return "timed out after " + std::to_string(ms / 1000) + "s";
    return "timed out after " + std::to_string(ms) + "ms";
}

std::string outputLimitText(std::size_t limit) {
    constexpr std::size_t mib = 1024 * 1024;
    // The zero test comes first so that a zero limit reads "output exceeds 0 bytes" rather than "0
    // MiB".
    if (limit != 0 && limit % mib == 0)
        return "output exceeds " + std::to_string(limit / mib) + " MiB";
    return "output exceeds " + std::to_string(limit) + " bytes";
}

std::expected<std::string, std::string> runHidden(const std::string &program,
                                                  const std::vector<std::string> &args, RunOptions opts) {
    try {
        auto end = platform::runChild(program, args, opts.timeout, opts.maxOutput);
        if (!end)
            return std::unexpected(end.error());
        // Only a normal exit falls through to the output. Every other ending discards whatever the
        // child wrote.
        switch (end->kind) {
        case platform::ChildEnd::Kind::TimedOut:
            return std::unexpected(timeoutText(opts.timeout));
        case platform::ChildEnd::Kind::OutputTooLarge:
            return std::unexpected(outputLimitText(opts.maxOutput));
        case platform::ChildEnd::Kind::Signalled:
            return std::unexpected("killed by signal " + std::to_string(end->code));
        case platform::ChildEnd::Kind::Exited:
            break;
        }
        // A non-zero exit code is a failure even when the child printed output.
        if (end->code != 0)
            return std::unexpected(exitStatusText(end->code));
        return std::move(end->output);
    } catch (const std::exception &e) {
        // Out of memory for a huge output, mostly; the child has been reaped by then.
        return std::unexpected(std::string("running ") + program + ": " + e.what());
    }
}

std::expected<std::string, std::string> runPowerShell(const std::string &script, RunOptions opts) {
    return runHidden("powershell.exe", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script},
                     opts);
}

std::expected<std::string, std::string> runCmd(const std::string &commandLine, RunOptions opts) {
    return runHidden("cmd", {"/C", commandLine}, opts);
}

// Any exception thrown while starting the child becomes false, like a failed start.
bool startDetached(const std::string &program, const std::vector<std::string> &args) {
    try {
        return platform::startChildDetached(program, args);
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace parvel::capture
