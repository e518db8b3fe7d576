#pragma once

// What the stand-ins read from the kernel: TCP sockets (sock_diag), their owning processes
// (socket inodes under /proc/PID/fd), process names and interface byte counters.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace parvel::shims {

// Socket states as the kernel numbers them (TCP_ESTABLISHED = 1 ... TCP_NEW_SYN_RECV = 12).
struct TcpSocket {
    int family = 0; // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> local{};
    std::array<std::uint8_t, 16> remote{};
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    std::uint8_t state = 0;
    std::uint32_t ifindex = 0;
    std::uint64_t inode = 0; // 0 for sockets without a file (time-wait, request sockets)
};

// Every TCP socket of IPv4 and IPv6 in this process's network namespace.
std::expected<std::vector<TcpSocket>, std::string> listTcpSockets();

// The owning PID of each wanted socket inode, from one pass over /proc/*/fd that ends as soon as
// every inode is found. Processes that cannot be read are passed over; their sockets stay
// unowned. What a pass found is remembered for the next run (in a folder of this user's own
// under $TMPDIR or /tmp) and reused while every remembered owner still holds its socket, no
// socket is new and the pass is at most 30 seconds old. A socket without a visible owner is
// looked for again at the next run, and only then taken as ownerless until the memory expires.
std::unordered_map<std::uint64_t, std::int64_t> socketOwners(const std::unordered_set<std::uint64_t> &inodes);

struct ProcessInfo {
    std::int64_t pid = 0;
    std::string name; // base name of the executable, or the kernel's command name
    std::string path; // full path of the executable; empty when it cannot be read
    std::uint64_t rssKiB = 0;
};

// Every process of /proc. withMemory also reads each resident set size.
std::vector<ProcessInfo> listProcesses(bool withMemory);

struct InterfaceCounters {
    std::string name;
    std::uint64_t rxBytes = 0, rxPackets = 0, rxErrors = 0, rxDrop = 0, rxMulticast = 0;
    std::uint64_t txBytes = 0, txPackets = 0, txErrors = 0, txDrop = 0;
};

// The counters of every interface except loopback ones, in /proc/net/dev order.
std::expected<std::vector<InterfaceCounters>, std::string> listInterfaces();

} // namespace parvel::shims
