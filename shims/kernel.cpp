#include "kernel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <ctime>
#include <cstdlib>
#include <unistd.h>

namespace parvel::shims {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

class Dir {
public:
    explicit Dir(DIR *d) : d_(d) {}
    ~Dir() {
        if (d_)
            ::closedir(d_);
    }
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    DIR *get() const { return d_; }

private:
    DIR *d_;
};

bool allDigits(const char *s) {
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

std::int64_t toPid(const char *s) {
    std::int64_t v = 0;
    for (; *s; ++s)
        v = v * 10 + (*s - '0');
    return v;
}

// Everything left to read from an open file.
std::string readRest(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Reads a small file whole; empty when it cannot be read.
std::string readSmallFile(const char *path) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    return fd.get() < 0 ? std::string() : readRest(fd.get());
}

// Reads one of the per-process files of /proc that the kernel writes as a single record (comm,
// statm), path relative to the folder dir; empty when it cannot be read. Such a file comes whole
// at the first read whenever it fits the buffer, so a read that does not fill the buffer has
// reached the end and the second read, which would only find that out, is saved. A longer one
// is read on to its end.
std::string readRecordFileAt(int dir, const char *path) {
    Fd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return {};
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    if (n <= 0)
        return {};
    std::string out(buf, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) == sizeof buf)
        out += readRest(fd.get());
    return out;
}

// The kernel fills each dump message up to the size of the reader's buffer (at most 32 KiB), and a
// single socket's record is a few hundred bytes at most. A small buffer read more often touches
// fewer fresh pages, and a page fault costs more than the extra read or two; left uninitialised.
constexpr std::size_t kDumpBufferBytes = 8 * 1024;

// Sends one dump request and collects the sockets of the answer. A kernel error comes back as
// its (positive) errno in the second member, anything else as an error text.
struct DumpError {
    std::string text;
    int kernelErrno = 0;
};

template <class Request>
std::expected<void, DumpError> dump(int nl, const Request &request, char *buf, std::vector<TcpSocket> &out) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&kernel),
                 sizeof kernel) < 0)
        return std::unexpected(DumpError{std::string("sock_diag request: ") + std::strerror(errno)});
    for (;;) {
        iovec iov{buf, kDumpBufferBytes};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(nl, &msg, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(DumpError{std::string("sock_diag read: ") + std::strerror(errno)});
        }
        if (msg.msg_flags & MSG_TRUNC)
            return std::unexpected(DumpError{"sock_diag read: message truncated"});
        int len = static_cast<int>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return {};
            if (h->nlmsg_type == NLMSG_ERROR) {
                const int err = -static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error;
                return std::unexpected(DumpError{std::string("sock_diag: ") + std::strerror(err), err});
            }
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            if (m->idiag_family != AF_INET && m->idiag_family != AF_INET6)
                continue;
            TcpSocket s;
            s.family = m->idiag_family;
            const std::size_t addrLen = s.family == AF_INET ? 4 : 16;
            std::memcpy(s.local.data(), m->id.idiag_src, addrLen);
            std::memcpy(s.remote.data(), m->id.idiag_dst, addrLen);
            s.localPort = ntohs(m->id.idiag_sport);
            s.remotePort = ntohs(m->id.idiag_dport);
            s.state = m->idiag_state;
            s.ifindex = m->id.idiag_if;
            s.inode = m->idiag_inode;
            out.push_back(s);
        }
    }
}

// The older TCP request lists IPv4 and IPv6 sockets in one walk over the kernel's socket
// tables, where the per-family request walks them once per family.
std::expected<void, DumpError> dumpBothFamilies(int nl, char *buf, std::vector<TcpSocket> &out) {
    struct {
        nlmsghdr nlh;
        inet_diag_req req;
    } request{};
    request.nlh.nlmsg_len = sizeof request;
    request.nlh.nlmsg_type = TCPDIAG_GETSOCK;
    request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.nlh.nlmsg_seq = 1;
    request.req.idiag_family = AF_INET;
    request.req.idiag_states = ~0U;
    return dump(nl, request, buf, out);
}

std::expected<void, DumpError> dumpFamily(int nl, std::uint8_t family, char *buf,
                                          std::vector<TcpSocket> &out) {
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } request{};
    request.nlh.nlmsg_len = sizeof request;
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.nlh.nlmsg_seq = 2 + family;
    request.req.sdiag_family = family;
    request.req.sdiag_protocol = IPPROTO_TCP;
    request.req.idiag_states = ~0U;
    return dump(nl, request, buf, out);
}

bool isLoopbackInterface(int sock, const std::string &name) {
    if (sock >= 0 && name.size() < IFNAMSIZ) {
        ifreq req{};
        std::memcpy(req.ifr_name, name.c_str(), name.size());
        if (::ioctl(sock, SIOCGIFFLAGS, &req) == 0)
            return (req.ifr_flags & IFF_LOOPBACK) != 0;
    }
    return name == "lo";
}

} // namespace

std::expected<std::vector<TcpSocket>, std::string> listTcpSockets() {
    Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0)
        return std::unexpected(std::string("sock_diag socket: ") + std::strerror(errno));
    std::vector<TcpSocket> sockets;
    sockets.reserve(256);
    const std::unique_ptr<char[]> buf(new char[kDumpBufferBytes]);
    if (dumpBothFamilies(nl.get(), buf.get(), sockets))
        return sockets;
    // A kernel without the older request: one request per family.
    sockets.clear();
    if (auto r = dumpFamily(nl.get(), AF_INET, buf.get(), sockets); !r)
        return std::unexpected(r.error().text);
    // A kernel without IPv6 has nothing to list for it.
    if (auto r = dumpFamily(nl.get(), AF_INET6, buf.get(), sockets);
        !r && r.error().kernelErrno != ENOENT && r.error().kernelErrno != EAFNOSUPPORT)
        return std::unexpected(r.error().text);
    return sockets;
}

namespace {

// Where an owner was found: the process and the descriptor number that refers to the socket.
// pid 0: no readable process held the socket at the last two walks; -1: not at the last walk
// only, as for a connection that a process has not yet accepted, which is looked for again.
struct OwnerEntry {
    std::int64_t pid = 0;
    int fd = 0;
};
using OwnerTable = std::unordered_map<std::uint64_t, OwnerEntry>;

// One walk over every process's descriptors, ending as soon as every wanted inode is found.
OwnerTable walkOwners(const std::unordered_set<std::uint64_t> &inodes) {
    OwnerTable found;
    found.reserve(inodes.size());
    Dir proc(::opendir("/proc"));
    if (!proc.get())
        return found;
    char path[300]; // room for any directory entry name
    char link[64];
    while (const dirent *p = ::readdir(proc.get())) {
        if (!allDigits(p->d_name))
            continue;
        std::snprintf(path, sizeof path, "/proc/%s/fd", p->d_name);
        Dir fds(::opendir(path));
        if (!fds.get())
            continue; // gone, or another user's process
        const int dfd = ::dirfd(fds.get());
        const std::int64_t pid = toPid(p->d_name);
        while (const dirent *f = ::readdir(fds.get())) {
            if (f->d_name[0] == '.')
                continue;
            const ssize_t n = ::readlinkat(dfd, f->d_name, link, sizeof link - 1);
            // "socket:[12345]"
            if (n < 9 || std::memcmp(link, "socket:[", 8) != 0)
                continue;
            std::uint64_t inode = 0;
            for (ssize_t i = 8; i < n && link[i] >= '0' && link[i] <= '9'; ++i)
                inode = inode * 10 + static_cast<std::uint64_t>(link[i] - '0');
            if (inodes.count(inode) &&
                found.emplace(inode, OwnerEntry{pid, static_cast<int>(toPid(f->d_name))}).second &&
                found.size() == inodes.size())
                return found;
        }
    }
    return found;
}

// Checks remembered owners against the kernel. The descriptor folders of the processes seen so
// far stay open, so each check is one readlinkat relative to its folder instead of a lookup of
// the whole /proc/PID/fd/N path; a process that has ended meanwhile fails the check, even if
// its PID has been given to another.
class OwnerChecker {
public:
    OwnerChecker() = default;
    OwnerChecker(const OwnerChecker &) = delete;
    OwnerChecker &operator=(const OwnerChecker &) = delete;
    ~OwnerChecker() {
        for (const auto &d : dirs_)
            if (d.fd >= 0)
                ::close(d.fd);
    }

    // Whether descriptor fd of process pid refers to the socket with this inode right now.
    bool stillHolds(const OwnerEntry &e, std::uint64_t inode) {
        const int dir = fdFolder(e.pid);
        if (dir < 0)
            return false;
        char name[16];
        const auto nameEnd = std::to_chars(name, name + sizeof name - 1, e.fd).ptr;
        *nameEnd = '\0';
        char link[64];
        const ssize_t n = ::readlinkat(dir, name, link, sizeof link);
        // "socket:[12345]"
        char want[48] = "socket:[";
        char *end = std::to_chars(want + 8, want + sizeof want - 1, inode).ptr;
        *end++ = ']';
        return n == end - want && std::memcmp(link, want, static_cast<std::size_t>(n)) == 0;
    }

private:
    int fdFolder(std::int64_t pid) {
        for (const auto &d : dirs_)
            if (d.pid == pid)
                return d.fd;
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%lld/fd", static_cast<long long>(pid));
        const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_PATH | O_CLOEXEC);
        dirs_.push_back({pid, fd});
        return fd;
    }

    struct Folder {
        std::int64_t pid;
        int fd;
    };
    std::vector<Folder> dirs_;
};

// The walk over every process's descriptors is most of what listing connections costs, and on
// a quiet machine it finds the same owners every two seconds. Each run leaves what it found in a
// file of this user's own, per network namespace; the next run checks every remembered owner
// with one readlink and walks again only when one no longer holds its socket, a socket is new,
// or the last walk is older than kOwnerMemorySeconds (which also bounds how long a socket that
// no readable process held is reported without an owner).
constexpr long kOwnerMemorySeconds = 30;

// Empty when no such file can be had safely (a folder that is not ours, or open to others).
std::string ownerMemoryPath() {
    const char *tmp = std::getenv("TMPDIR");
    const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/parvel-stand-in-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077))
        return {};
    struct stat ns {};
    if (::stat("/proc/self/ns/net", &ns) != 0)
        return {};
    return dir + "/socket-owners-" + std::to_string(ns.st_ino);
}

// "inode pid fd" lines; nothing when the file is missing or unreadable. fresh: written by a
// walk at most kOwnerMemorySeconds ago.
struct OwnerMemory {
    OwnerTable table;
    bool fresh = false;
};

OwnerMemory readOwnerMemory(const std::string &path) {
    OwnerMemory memory;
    OwnerTable &table = memory.table;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return memory;
    const std::time_t now = std::time(nullptr);
    memory.fresh = st.st_mtime <= now && now - st.st_mtime <= kOwnerMemorySeconds;
    const std::string text = readRest(fd.get());
    const char *p = text.c_str();
    while (*p) {
        char *end = nullptr;
        const unsigned long long inode = std::strtoull(p, &end, 10);
        const long long pid = std::strtoll(end, &end, 10);
        const long fdNum = std::strtol(end, &end, 10);
        if (*end != '\n' || pid < -1 || fdNum < 0 || fdNum > 1 << 30)
            return {}; // not a file we wrote: trust none of it
        table[inode] = {pid, static_cast<int>(fdNum)};
        p = end + 1;
    }
    return memory;
}

// Written to a new file and renamed over the old one, so a concurrent run reads either whole.
void writeOwnerMemory(const std::string &path, const std::unordered_set<std::uint64_t> &inodes,
                      const OwnerTable &found, const OwnerTable &before) {
    std::string text;
    text.reserve(inodes.size() * 24);
    char line[80];
    for (const std::uint64_t inode : inodes) {
        const auto it = found.find(inode);
        OwnerEntry e{-1, 0};
        if (it != found.end()) {
            e = it->second;
        } else if (const auto old = before.find(inode); old != before.end() && old->second.pid <= 0) {
            e.pid = 0; // no owner at this walk nor at the one before
        }
        const int n = std::snprintf(line, sizeof line, "%llu %lld %d\n", static_cast<unsigned long long>(inode),
                                    static_cast<long long>(e.pid), e.fd);
        text.append(line, static_cast<std::size_t>(n));
    }
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(tmp.c_str(), path.c_str()) != 0)
        ::unlink(tmp.c_str());
}

} // namespace

std::unordered_map<std::uint64_t, std::int64_t>
socketOwners(const std::unordered_set<std::uint64_t> &inodes) {
    std::unordered_map<std::uint64_t, std::int64_t> owners;
    if (inodes.empty())
        return owners;
    const std::string memoryPath = ownerMemoryPath();
    OwnerMemory memory;
    if (!memoryPath.empty()) {
        memory = readOwnerMemory(memoryPath);
        const OwnerTable &known = memory.table;
        bool allKnown = memory.fresh && !known.empty();
        OwnerChecker checker;
        owners.reserve(inodes.size());
        for (const std::uint64_t inode : inodes) {
            const auto it = known.find(inode);
            if (!allKnown || it == known.end() || it->second.pid < 0 ||
                (it->second.pid != 0 && !checker.stillHolds(it->second, inode))) {
                allKnown = false;
                break;
            }
            if (it->second.pid != 0)
                owners.emplace(inode, it->second.pid);
        }
        if (allKnown)
            return owners;
        owners.clear();
    }
    const OwnerTable found = walkOwners(inodes);
    if (!memoryPath.empty())
        writeOwnerMemory(memoryPath, inodes, found, memory.table);
    for (const auto &[inode, e] : found)
        owners.emplace(inode, e.pid);
    return owners;
}

std::vector<ProcessInfo> listProcesses(bool withMemory) {
    std::vector<ProcessInfo> out;
    Dir proc(::opendir("/proc"));
    if (!proc.get())
        return out;
    // Paths relative to the open /proc: each lookup starts there instead of at the root.
    const int procFd = ::dirfd(proc.get());
    char path[300]; // room for any directory entry name
    char exe[4096];
    while (const dirent *p = ::readdir(proc.get())) {
        if (!allDigits(p->d_name))
            continue;
        ProcessInfo info;
        info.pid = toPid(p->d_name);
        std::snprintf(path, sizeof path, "%s/exe", p->d_name);
        const ssize_t n = ::readlinkat(procFd, path, exe, sizeof exe);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof exe) {
            info.path.assign(exe, static_cast<std::size_t>(n));
            static constexpr std::string_view deleted = " (deleted)";
            if (info.path.ends_with(deleted))
                info.path.resize(info.path.size() - deleted.size());
            info.name = info.path.substr(info.path.rfind('/') + 1);
        }
        if (info.name.empty()) {
            // Kernel threads and processes we may not inspect: the command name is still readable.
            std::snprintf(path, sizeof path, "%s/comm", p->d_name);
            info.name = readRecordFileAt(procFd, path);
            while (!info.name.empty() && info.name.back() == '\n')
                info.name.pop_back();
            if (info.name.empty() && ::faccessat(procFd, path, F_OK, 0) != 0)
                continue; // the process has ended meanwhile
        }
        if (withMemory) {
            std::snprintf(path, sizeof path, "%s/statm", p->d_name);
            const std::string statm = readRecordFileAt(procFd, path);
            const std::size_t space = statm.find(' ');
            if (space != std::string::npos) {
                std::uint64_t pages = 0;
                for (std::size_t i = space + 1; i < statm.size() && statm[i] >= '0' && statm[i] <= '9'; ++i)
                    pages = pages * 10 + static_cast<std::uint64_t>(statm[i] - '0');
                info.rssKiB = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
            }
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::expected<std::vector<InterfaceCounters>, std::string> listInterfaces() {
    const std::string text = readSmallFile("/proc/net/dev");
    if (text.empty())
        return std::unexpected(std::string("cannot read /proc/net/dev"));
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::vector<InterfaceCounters> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue; // the two header lines
        std::size_t first = line.find_first_not_of(' ');
        InterfaceCounters c;
        c.name = line.substr(first, colon - first);
        std::uint64_t v[16] = {};
        int count = 0;
        const char *s = line.c_str() + colon + 1;
        while (*s && count < 16) {
            while (*s == ' ')
                ++s;
            if (!*s)
                break;
            std::uint64_t x = 0;
            while (*s >= '0' && *s <= '9')
                x = x * 10 + static_cast<std::uint64_t>(*s++ - '0');
            v[count++] = x;
            while (*s && *s != ' ')
                ++s;
        }
        if (count < 16 || isLoopbackInterface(sock.get(), c.name))
            continue;
        c.rxBytes = v[0];
        c.rxPackets = v[1];
        c.rxErrors = v[2];
        c.rxDrop = v[3];
        c.rxMulticast = v[7];
        c.txBytes = v[8];
        c.txPackets = v[9];
        c.txErrors = v[10];
        c.txDrop = v[11];
        out.push_back(std::move(c));
    }
    return out;
}

} // namespace parvel::shims
