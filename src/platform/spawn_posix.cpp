#include "platform/spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace parvel::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, std::string> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    Pipe p;
    p.read = Fd(fds[0]);
    p.write = Fd(fds[1]);
    return p;
}

// Owns the spawn attributes and file actions for the duration of one start.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    // A child starts with no blocked signals and default handlers, whatever this process set
    // up for itself (an ignored SIGPIPE, for one, would otherwise be inherited).
    void cleanSignals(short extraFlags) {
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        ::posix_spawnattr_setsigmask(&attr, &none);
        ::posix_spawnattr_setsigdefault(&attr, &all);
        ::posix_spawnattr_setflags(
            &attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

std::vector<char *> argvFor(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

bool isExecutableFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A started child that has not been reaped yet. If it is abandoned (an exception while reading
// its output), the destructor kills its process group and reaps it so that nothing is left.
class RunningChild {
public:
    explicit RunningChild(pid_t pid) : pid_(pid) {
        const long fd = ::syscall(SYS_pidfd_open, pid, 0);
        pidfd_ = Fd(fd >= 0 ? static_cast<int>(fd) : -1);
    }
    ~RunningChild() {
        if (pid_ > 0) {
            killGroup();
            reap();
        }
    }
    RunningChild(const RunningChild &) = delete;
    RunningChild &operator=(const RunningChild &) = delete;

    void killGroup() const {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }

    // Waits until the child has ended or the deadline has passed; true when it has ended.
    bool waitUntil(SteadyClock::time_point deadline) const {
        if (pidfd_.get() >= 0) {
            for (;;) {
                pollfd p{pidfd_.get(), POLLIN, 0};
                const int r = ::poll(&p, 1, remainingMs(deadline));
                if (r > 0)
                    return true;
                if (r == 0)
                    return false;
                if (errno != EINTR)
                    break;
            }
        }
        // Without a process descriptor, look every millisecond.
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_)
                return true;
            if (SteadyClock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    static int remainingMs(SteadyClock::time_point deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }

private:
    pid_t pid_;
    Fd pidfd_;
};

} // namespace

std::expected<std::string, std::string> findProgram(const std::string &program) {
    if (program.empty())
        return std::unexpected(std::string("empty program name"));
    if (program.find('/') != std::string::npos) {
        struct stat st {};
        if (::stat(program.c_str(), &st) != 0)
            return std::unexpected(program + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode))
            return std::unexpected(program + ": not a regular file");
        if (::access(program.c_str(), X_OK) != 0)
            return std::unexpected(program + ": " + std::strerror(errno));
        return program;
    }
    const char *pathEnv = std::getenv("PATH");
    const std::string path = pathEnv ? pathEnv : "";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start) {
            std::string candidate = path.substr(start, end - start);
            candidate += '/';
            candidate += program;
            if (isExecutableFile(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return std::unexpected(program + ": executable file not found in PATH");
}

std::expected<ChildEnd, std::string> runChild(const std::string &program,
                                              const std::vector<std::string> &args,
                                              std::chrono::milliseconds timeout, std::size_t maxOutput) {
    // A limit beyond a year counts as a year: the clock arithmetic would overflow long before
    // milliseconds::max(), and no child needs that long.
    const auto deadline =
        SteadyClock::now() + std::min(timeout, std::chrono::milliseconds(std::chrono::hours(24 * 365)));
    const auto path = findProgram(program);
    if (!path)
        return std::unexpected(path.error());

    auto out = makePipe();
    if (!out)
        return std::unexpected(out.error());
    auto err = makePipe();
    if (!err)
        return std::unexpected(err.error());

    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
    // Nothing else of ours (listening sockets, log file) leaks into the child.
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // A group of its own, so that a child past its time limit can be killed with everything it
    // started.
    ::posix_spawnattr_setpgroup(&setup.attr, 0);
    setup.cleanSignals(POSIX_SPAWN_SETPGROUP);

    auto argv = argvFor(program, args);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0)
        return std::unexpected(*path + ": " + std::strerror(rc));
    RunningChild child(pid);
    out->write.reset();
    err->write.reset();

    ChildEnd end;
    bool timedOut = false;
    bool tooLarge = false;
    char buf[65536];
    pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
    while (!tooLarge && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
        const int r = ::poll(fds, 2, RunningChild::remainingMs(deadline));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            timedOut = true; // cannot watch the pipes any more; treat it like a hung child
            break;
        }
        if (r == 0) {
            timedOut = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                if (i != 0)
                    continue;
                // A tool that never stops writing would otherwise fill memory long before its
                // time limit, at hundreds of megabytes a second or more.
                if (static_cast<std::size_t>(n) > maxOutput - end.output.size()) {
                    tooLarge = true;
                    break;
                }
                end.output.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
            }
        }
    }
    if (!timedOut && !tooLarge && !child.waitUntil(deadline))
        timedOut = true;
    if (timedOut || tooLarge) {
        child.killGroup();
        child.reap();
        end.kind = tooLarge ? ChildEnd::Kind::OutputTooLarge : ChildEnd::Kind::TimedOut;
        end.output = std::string();
        return end;
    }
    const int status = child.reap();
    if (WIFSIGNALED(status)) {
        end.kind = ChildEnd::Kind::Signalled;
        end.code = WTERMSIG(status);
    } else {
        end.kind = ChildEnd::Kind::Exited;
        end.code = WEXITSTATUS(status);
    }
    return end;
}

bool startChildDetached(const std::string &program, const std::vector<std::string> &args) {
    const auto path = findProgram(program);
    if (!path)
        return false;
    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    setup.cleanSignals(POSIX_SPAWN_SETSID);
    auto argv = argvFor(program, args);
    pid_t pid = 0;
    if (::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), environ) != 0)
        return false;
    // Nobody waits for a detached child, but it must not stay behind as a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

} // namespace parvel::platform
