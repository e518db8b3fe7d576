#pragma once

// A real child process for integration tests: the parvel executable (or anything else) started
// with a chosen environment, its standard output and error captured to files, and stopped by
// its own PID when the test ends.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace parvel::test {

class ChildProcess {
public:
    // env: variables to set (an empty value removes the variable when unset is true).
    ChildProcess(const std::string &program, const std::vector<std::string> &args,
                 const std::map<std::string, std::optional<std::string>> &env, const std::string &outputFile) {
        std::map<std::string, std::string> vars;
        for (char **e = environ; *e; ++e) {
            std::string kv = *e;
            const auto eq = kv.find('=');
            vars[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        }
        for (const auto &[k, v] : env) {
            if (v)
                vars[k] = *v;
            else
                vars.erase(k);
        }
        std::vector<std::string> envStrings;
        for (const auto &[k, v] : vars)
            envStrings.push_back(k + "=" + v);
        std::vector<char *> envp;
        for (auto &s : envStrings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &s : argStrings)
            argv.push_back(s.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("cannot start " + program);
        startPid_ = pid_;
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    // The PID the child was started with, also after it has ended.
    pid_t pidAtStart() const { return startPid_; }

    // Waits for the child to exit on its own; nullopt when it is still running after the limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return exitCode_;
    }

    bool running() { return !waitExit(std::chrono::milliseconds(0)).has_value(); }

    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    pid_t startPid_ = -1;
    std::optional<int> exitCode_;
};

} // namespace parvel::test
