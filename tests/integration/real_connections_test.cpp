#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "support/parvel_process.h"
#include "support/temp_dir.h"

using namespace parvel::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Inside the test's private network namespace: a veth pair with a documentation address
// (198.51.100.0/24, public and so geolocated, but routed nowhere), so a real connection to a
// non-loopback address never leaves this namespace.
bool addTestAddress(const std::string &cidr) {
    const std::string cmd = "ip link add ptest0 type veth peer name ptest1 && ip addr add " + cidr +
                            " dev ptest0 && ip link set ptest0 up && ip link set ptest1 up";
    return std::system(cmd.c_str()) == 0;
}

// Sockets are close-on-exec so that the service started later does not inherit them.
int socketTo(const char *ip, int port, bool listenSide) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    if (!listenSide) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? fd : -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
        return -1;
    return fd;
}

std::string ownProgramName() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(path.rfind('/') + 1) + ".exe";
}

TEST(RealConnections, ARealSocketShowsWithItsProgramPidAlertAndEstimate) {
    if (!addTestAddress("198.51.100.1/24"))
        GTEST_SKIP() << "cannot create a test interface here (needs root and a private namespace)";
    const int listener = socketTo("198.51.100.1", 47123, true);
    ASSERT_GE(listener, 0);
    const int client = socketTo("198.51.100.1", 47123, false);
    ASSERT_GE(client, 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);

    TempDir tmp;
    ChildProcess parvel(PARVEL_EXE, {}, {{"ProgramData", tmp.str()}, {"PARVEL_GEOLOOKUP", "0"}, {"PATH", testPath()}},
                        tmp.str() + "/stdout.txt");
    ASSERT_TRUE(waitForHealth());
    json snap;
    for (int i = 0; i < 100; ++i) {
        snap = json::parse(dashboardGet("/api/snapshot").body);
        if (snap["total_connections"].get<int>() > 0)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(snap["connections"].is_array()) << snap.dump();
    // Both ends are local sockets of this test process: the client's remote is the listener's
    // port, and the accepted socket's remote is the client's port.
    json mine;
    for (const json &c : snap["connections"])
        if (c["remote_port"] == "47123")
            mine = c;
    ASSERT_FALSE(mine.is_null()) << snap.dump();
    EXPECT_EQ(mine["remote_ip"], "198.51.100.1");
    EXPECT_EQ(mine["pid"], ::getpid());
    EXPECT_EQ(mine["program"], ownProgramName());
    EXPECT_EQ(mine["state"], "Established");
    EXPECT_EQ(mine["country"], "Estimated");
    EXPECT_EQ(mine["seen_count"], 1);
    bool alerted = false;
    for (const json &a : snap["alerts"])
        alerted |= a["detail"] == ownProgramName() + " koblet til 198.51.100.1:47123";
    EXPECT_TRUE(alerted) << snap.dump();

    // Closed connections are gone from a later cycle.
    ::close(client);
    ::close(accepted);
    ::close(listener);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        std::this_thread::sleep_for(100ms);
        const json later = json::parse(dashboardGet("/api/snapshot").body);
        gone = true;
        if (later["connections"].is_array())
            for (const json &c : later["connections"])
                if (c["remote_port"] == "47123" && c["state"] == "Established")
                    gone = false;
    }
    EXPECT_TRUE(gone);
}

} // namespace
