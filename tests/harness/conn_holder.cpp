// A process that holds real TCP connections for the test-host harness.
//
//   conn_holder listen ADDR PORT [ADDR PORT ...]
//       accepts on every address and keeps what it accepts until the peer closes it.
//   conn_holder connect COUNT ADDR PORT [ADDR PORT ...]
//       opens COUNT connections, spread in turn over the targets, prints "ready COUNT" and
//       keeps them open. SIGUSR1 closes them all (the process stays, with no connection);
//       SIGTERM ends it.
//   conn_holder churn COUNT RATE ADDR PORT [ADDR PORT ...]
//       opens COUNT connections like connect, prints "ready COUNT", then once a second closes
//       the RATE oldest and opens new ones, so that connections come and go all the time. The
//       number held follows a slow triangle between COUNT and COUNT/2 (40 s round trip), so
//       that consecutive lists differ in length as well as in members. New connections take
//       the targets in turn, continuing where the last one left off. SIGUSR1 closes them all
//       and stops the churn; SIGTERM ends it, after printing "churned OPENED CLOSED FAILED".
//
// The harness copies this binary under the program names a test wants to see, so the name the
// kernel reports for the process is the copy's file name.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t closeAll = 0;
volatile sig_atomic_t stop = 0;

struct Target {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = AF_INET;
};

bool parseTarget(const char *host, const char *port, Target &t) {
    const int p = std::atoi(port);
    if (p <= 0 || p > 65535)
        return false;
    if (std::strchr(host, ':')) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&t.addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(p));
        if (inet_pton(AF_INET6, host, &a->sin6_addr) != 1)
            return false;
        t.len = sizeof *a;
        t.family = AF_INET6;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&t.addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(p));
        if (inet_pton(AF_INET, host, &a->sin_addr) != 1)
            return false;
        t.len = sizeof *a;
        t.family = AF_INET;
    }
    return true;
}

// Ten thousand connections need more descriptors than the usual soft limit.
void raiseFileLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

int listenMain(const std::vector<Target> &targets) {
    std::vector<pollfd> fds;
    for (const auto &t : targets) {
        const int s = socket(t.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (s < 0 || bind(s, reinterpret_cast<const sockaddr *>(&t.addr), t.len) != 0 ||
            listen(s, SOMAXCONN) != 0) {
            std::fprintf(stderr, "conn_holder: cannot listen: %s\n", std::strerror(errno));
            return 1;
        }
        fds.push_back({s, POLLIN, 0});
    }
    const std::size_t listeners = fds.size();
    std::printf("listening\n");
    std::fflush(stdout);
    char buf[4096];
    while (!stop) {
        if (poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR)
            return 1;
        std::vector<pollfd> added;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (i < listeners) {
                for (;;) {
                    const int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c < 0)
                        break;
                    added.push_back({c, POLLIN, 0});
                }
            } else {
                // Data is read and dropped; end of stream closes our side too.
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                }
            }
            fds[i].revents = 0;
        }
        std::vector<pollfd> kept(fds.begin(), fds.begin() + static_cast<long>(listeners));
        for (std::size_t i = listeners; i < fds.size(); ++i)
            if (fds[i].fd >= 0)
                kept.push_back(fds[i]);
        kept.insert(kept.end(), added.begin(), added.end());
        fds.swap(kept);
    }
    return 0;
}

// One connected socket, or -1 with a message. A fresh veth link takes a moment to carry
// traffic, so failures are retried for a few seconds; running out of descriptors or local ports
// is not.
int connectOne(const Target &t, long index) {
    for (int attempt = 0; attempt < 100 && !stop; ++attempt) {
        const int s = socket(t.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0 && connect(s, reinterpret_cast<const sockaddr *>(&t.addr), t.len) == 0)
            return s;
        const int err = errno;
        if (s >= 0)
            close(s);
        if (err == EMFILE || err == EADDRNOTAVAIL) {
            std::fprintf(stderr, "conn_holder: connection %ld: %s\n", index, std::strerror(err));
            return -1;
        }
        usleep(50000);
    }
    std::fprintf(stderr, "conn_holder: connection %ld failed\n", index);
    return -1;
}

int connectMain(long count, const std::vector<Target> &targets) {
    std::vector<int> open;
    open.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        const int s = connectOne(targets[static_cast<std::size_t>(i) % targets.size()], i);
        if (s < 0)
            return 1;
        open.push_back(s);
    }
    std::printf("ready %ld\n", count);
    std::fflush(stdout);
    while (!stop) {
        if (closeAll) {
            for (const int s : open)
                close(s);
            open.clear();
            closeAll = 0;
            std::printf("closed\n");
            std::fflush(stdout);
        }
        usleep(100000);
    }
    return 0;
}


// How many connections churn holds in a given second: a triangle from count down to count/2 and
// back over kWave seconds.
constexpr long kWave = 40;
long churnTarget(long count, long second) {
    const long phase = second % kWave;
    const long fall = phase < kWave / 2 ? phase : kWave - phase; // 0 .. kWave/2
    return count - (count / 2) * fall / (kWave / 2);
}

int churnMain(long count, long rate, const std::vector<Target> &targets) {
    std::deque<int> open; // oldest first
    long next = 0;        // index of the next connection, which also picks its target
    long opened = 0, closed = 0, failed = 0;
    const auto openOne = [&] {
        const int s = connectOne(targets[static_cast<std::size_t>(next % static_cast<long>(targets.size()))], next);
        ++next;
        if (s < 0) {
            ++failed;
            return false;
        }
        open.push_back(s);
        ++opened;
        return true;
    };
    const auto closeOldest = [&] {
        close(open.front());
        open.pop_front();
        ++closed;
    };
    while (static_cast<long>(open.size()) < count)
        if (!openOne())
            return 1;
    std::printf("ready %ld\n", count);
    std::fflush(stdout);

    bool churning = true;
    for (long second = 1; !stop; ++second) {
        // Sleep in short steps so that a signal is answered quickly.
        for (int i = 0; i < 10 && !stop && !closeAll; ++i)
            usleep(100000);
        if (stop)
            break;
        if (closeAll) {
            while (!open.empty())
                closeOldest();
            closeAll = 0;
            churning = false;
            std::printf("closed\n");
            std::fflush(stdout);
            continue;
        }
        if (!churning)
            continue;
        for (long i = 0; i < rate && !open.empty(); ++i)
            closeOldest();
        const long want = churnTarget(count, second);
        while (static_cast<long>(open.size()) > want)
            closeOldest();
        // A failed connect is counted and the next second tries again: a soak should see the
        // holder's trouble in its figures, not lose the holder.
        while (static_cast<long>(open.size()) < want && !stop)
            if (!openOne())
                break;
    }
    std::printf("churned %ld %ld %ld\n", opened, closed, failed);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa{};
    sa.sa_handler = [](int sig) {
        if (sig == SIGUSR1)
            closeAll = 1;
        else
            stop = 1;
    };
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    raiseFileLimit();

    const std::string mode = argc > 1 ? argv[1] : "";
    const int first = mode == "connect" ? 3 : mode == "churn" ? 4 : 2;
    std::vector<Target> targets;
    for (int i = first; i + 1 < argc; i += 2) {
        Target t;
        if (!parseTarget(argv[i], argv[i + 1], t)) {
            std::fprintf(stderr, "conn_holder: bad target %s %s\n", argv[i], argv[i + 1]);
            return 2;
        }
        targets.push_back(t);
    }
    if (targets.empty() || (argc - first) % 2 != 0) {
        std::fprintf(stderr, "usage: conn_holder listen ADDR PORT... | connect COUNT ADDR PORT... |"
                             " churn COUNT RATE ADDR PORT...\n");
        return 2;
    }
    if (mode == "listen")
        return listenMain(targets);
    if (mode == "connect")
        return connectMain(std::atol(argv[2]), targets);
    if (mode == "churn") {
        const long count = std::atol(argv[2]);
        const long rate = std::atol(argv[3]);
        if (count < 1 || rate < 0) {
            std::fprintf(stderr, "conn_holder: churn needs COUNT >= 1 and RATE >= 0\n");
            return 2;
        }
        return churnMain(count, rate, targets);
    }
    std::fprintf(stderr, "conn_holder: unknown mode %s\n", mode.c_str());
    return 2;
}
