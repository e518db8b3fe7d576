// What the powershell.exe stand-in lists, checked against the kernel's own view: sockets in
// every state that can carry a peer address, and process names read from /proc.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "capture/json_rows.h"
#include "capture/runner.h"
#include "capture/tool_commands.h"
#include "support/netns.h"

using namespace parvel;
using namespace parvel::capture;

namespace {

const std::string kPowerShell = std::string(PARVEL_BINARY_DIR) + "/shims/powershell.exe";

std::expected<std::string, std::string> query(const char *script) {
    return runHidden(kPowerShell, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script});
}

sockaddr_in v4(const char *address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// A socket that was bound to a port of its own and then failed to connect keeps its port and
// the peer it tried: the kernel lists it among the bound-only sockets, with that peer, so the
// query's filter on the peer address lets it through. Asking the kernel for fewer socket states
// (to save its walks over the bind and listen tables) would lose such rows.
TEST(StandInListing, SocketsOutsideTheConnectionTableAreListedWithTheirPeer) {
    std::string skip;
    std::async(std::launch::async, [&] {
        if (!test::enterPrivateNetwork()) {
            skip = std::strerror(errno);
            return;
        }
        // 127.0.0.2 is on the loopback interface but not one of the addresses the query drops.
        // The port is named (the namespace is this test's own): a socket keeps only a port it
        // asked for once its connection fails.
        Fd refused(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in local = v4("127.0.0.1", 45001);
        socklen_t len;
        ASSERT_EQ(::bind(refused.fd, reinterpret_cast<const sockaddr *>(&local), sizeof local), 0);
        const sockaddr_in nobody = v4("127.0.0.2", 9);
        ASSERT_NE(::connect(refused.fd, reinterpret_cast<const sockaddr *>(&nobody), sizeof nobody), 0);

        // And one established connection to the same peer address, for contrast.
        Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in server = v4("127.0.0.2", 0);
        len = sizeof server;
        ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
        ASSERT_EQ(::listen(listener.fd, 4), 0);
        ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr *>(&server), &len), 0);
        Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);

        const auto out = query(kGetNetTCPConnectionScript);
        ASSERT_TRUE(out) << out.error();
        const auto rows = decodeJSONRows<psTCP>(*out);
        ASSERT_TRUE(rows) << rows.error();
        std::map<int, psTCP> byLocalPort;
        for (const auto &r : rows->rows)
            byLocalPort[r.LocalPort.get<int>()] = r;

        const auto bound = byLocalPort.find(ntohs(local.sin_port));
        ASSERT_NE(bound, byLocalPort.end()) << *out;
        EXPECT_EQ(bound->second.RemoteAddress, "127.0.0.2");
        EXPECT_EQ(bound->second.State, "Bound");
        EXPECT_EQ(bound->second.OwningProcess.get<long>(), ::getpid());

        sockaddr_in clientAddr{};
        len = sizeof clientAddr;
        ASSERT_EQ(::getsockname(client.fd, reinterpret_cast<sockaddr *>(&clientAddr), &len), 0);
        const auto established = byLocalPort.find(ntohs(clientAddr.sin_port));
        ASSERT_NE(established, byLocalPort.end()) << *out;
        EXPECT_EQ(established->second.State, "Established");
        EXPECT_EQ(established->second.RemotePort.get<int>(), ntohs(server.sin_port));
        EXPECT_EQ(established->second.OwningProcess.get<long>(), ::getpid());
    }).get();
    if (!skip.empty())
        GTEST_SKIP() << "cannot make a network namespace: " << skip;
}

std::string commOf(std::int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A process whose executable cannot be read (every kernel thread) is named by its command name,
// which for kernel workers is longer than a task's own name and changes as they work. Only
// names that stayed the same across the query are compared.
TEST(StandInListing, ProcessesWithoutAnExecutableAreNamedAsTheKernelNamesThem) {
    std::map<std::int64_t, std::string> before;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            before[std::stoll(name)] = commOf(std::stoll(name));
    }
    const auto out = query(kGetProcessScript);
    ASSERT_TRUE(out) << out.error();
    const auto rows = decodeJSONRows<psProc>(*out);
    ASSERT_TRUE(rows) << rows.error();
    int compared = 0;
    for (const auto &r : rows->rows) {
        if (!r.Path.empty())
            continue;
        const auto it = before.find(r.Id);
        if (it == before.end() || it->second.empty() || commOf(r.Id) != it->second)
            continue;
        EXPECT_EQ(r.ProcessName, it->second) << "process " << r.Id;
        ++compared;
    }
    if (compared == 0)
        GTEST_SKIP() << "no process without a readable executable here";
}

} // namespace
