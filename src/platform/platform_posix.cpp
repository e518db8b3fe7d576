/*
 * Provides the POSIX versions of the platform helpers: facts about the process read from the
 * environment and /proc/self, directory creation, a PATH extension, inspection of listening and
 * connected sockets, and a one-shot stop pipe. StopSignal and waitForSocket work together: raise
 * writes one byte that nobody reads, so every poll on the pipe's read end sees it readable and
 * waitForSocket returns Stopped. When /proc/self/exe cannot be read, the executable helpers give
 * empty strings and addToolStandInsToPath does nothing.
 */
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parvel::platform {

std::int64_t ownPid() { return static_cast<std::int64_t>(::getpid()); }

std::string tempDir() {
    const char *dir = std::getenv("TMPDIR");
    // An unset TMPDIR and an empty one both fall back to /tmp.
    return dir && *dir ? dir : "/tmp";
}

namespace {
std::string executablePath() {
    char buf[4096];
    // readlink does not add a terminator, so the returned length n bounds the string, and a failed
    // read gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n <= 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}
} // namespace

std::string executableDir() {
    const std::string path = executablePath();
    const auto slash = path.rfind('/');
    // A file directly under the root keeps the root itself ("/app" gives "/", not ""), and a path
    // without a slash gives empty.
    return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

std::string executableName() {
    const std::string path = executablePath();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

char pathSeparator() { return '/'; }
char pathListSeparator() { return ':'; }

bool makeDirectories(const std::string &path, unsigned mode) {
    if (path.empty())
        return false;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 stops each pass at the next separator, so every prefix is created
        // in turn: "/a/b" tries "/a" and then, once find returns npos, the whole "/a/b".
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st{};
    // EEXIST is also returned when a plain file has the name, so the result checks that the path
    // is an actual directory.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void addToolStandInsToPath() {
    const std::string dir = executableDir();
    if (dir.empty())
        return;
    const char *current = std::getenv("PATH");
    std::string path = current ? current : "";
    if (!path.empty())
        path += pathListSeparator();
    // Appended last, so entries already on PATH are searched before the shims directory.
    path += dir + "/shims";
    ::setenv("PATH", path.c_str(), 1);
}

void widenListenBacklog(int port) {
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        // Names such as "." and ".." parse to 0 and are skipped along with the standard streams.
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == ::dirfd(dir))
            continue;
        int listening = 0;
        socklen_t len = sizeof listening;
        // Descriptors that are not sockets make getsockopt fail and are dropped with the
        // non-listening ones.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
            continue;
        sockaddr_storage addr{};
        socklen_t addrLen = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &addrLen) != 0)
            continue;
        int boundPort = -1;
        if (addr.ss_family == AF_INET)
            boundPort = ntohs(reinterpret_cast<const sockaddr_in *>(&addr)->sin_port);
        else if (addr.ss_family == AF_INET6)
            boundPort = ntohs(reinterpret_cast<const sockaddr_in6 *>(&addr)->sin6_port);
        // listen on a socket that is already listening only changes its backlog; other address
        // families keep -1.
        if (boundPort == port)
            ::listen(fd, SOMAXCONN);
    }
    ::closedir(dir);
}

std::string listenErrorText(const std::string &host, int port) {
    const std::string prefix = "listen tcp " + host + ":" + std::to_string(port) + ": ";
    // The bind is repeated on a throwaway IPv4 socket to learn why listening failed; an empty
    // result means the bind succeeds now.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return prefix + "socket: " + std::strerror(errno);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string err;
    // A host that is not a dotted IPv4 address, a name included, is reported as invalid without a
    // bind.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        err = prefix + "invalid address";
    else if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        err = prefix + "bind: " + std::strerror(errno);
    ::close(fd);
    return err;
}

StopSignal::StopSignal() {
    // With both ends at -1, raise only sets the flag and waitForSocket polls the socket alone.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
        fds_[0] = fds_[1] = -1;
}

StopSignal::~StopSignal() {
    for (int fd : fds_)
        if (fd >= 0)
            ::close(fd);
}

void StopSignal::raise() {
    // Only the first call writes, so the pipe holds at most one byte.
    if (raised_.exchange(true))
        return;
    // The byte is never read, so the pipe stays readable for every waiter, present and future.
    if (fds_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(fds_[1], &byte, 1);
    }
}

SocketWait waitForSocket(int sock, bool forWrite, const StopSignal &stop, int timeoutMs) {
    pollfd fds[2] = {{sock, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {stop.handle(), POLLIN, 0}};
    const nfds_t count = stop.handle() >= 0 ? 2 : 1;
    for (;;) {
        if (stop.raised())
            return SocketWait::Stopped;
        const int n = ::poll(fds, count, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue; // a signal: the time spent is not worth tracking for these long waits
        if (n < 0)
            return SocketWait::Ready; // a bad socket: let the read or write report it
        if (n == 0)
            return SocketWait::TimedOut;
        // A stop wins when it and the socket are flagged in the same poll.
        if (count == 2 && fds[1].revents)
            return SocketWait::Stopped;
        return SocketWait::Ready;
    }
}

void sendWithoutDelay(int sock) {
    const int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

bool socketAddress(int sock, bool peer, std::string &ip, int &port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr *>(&addr), &len)
                        : ::getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len);
    if (rc != 0)
        return false;
    // INET6_ADDRSTRLEN fits the text of both families; ip is assigned only on success.
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            return false;
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
        if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text))
            return false;
        port = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    ip = text;
    return true;
}

} // namespace parvel::platform
