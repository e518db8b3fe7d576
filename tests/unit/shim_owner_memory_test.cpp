// The stand-ins remember which process held each socket between runs. These tests run the real
// `cmd` stand-in in a network namespace of the test's own (so no other socket comes or goes
// meanwhile) and check that what is remembered never outlives the truth: a socket that changes
// hands, a forged or stale memory file and an expired one all end with the real owner.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "support/child_process.h"
#include "support/netns.h"
#include "support/temp_dir.h"

using namespace parvel;

namespace {

const std::string kCmd = std::string(PARVEL_BINARY_DIR) + "/shims/cmd";

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The PID column of the netstat line whose local address ends in ":port"; -1 when there is none.
long ownerOfLocalPort(const std::string &netstat, int port) {
    std::istringstream lines(netstat);
    std::string line;
    const std::string suffix = ":" + std::to_string(port);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string proto, local, remote, state, pid;
        if (!(fields >> proto >> local >> remote >> state >> pid) || proto != "TCP")
            continue;
        if (local.size() > suffix.size() && local.ends_with(suffix))
            return std::stol(pid);
    }
    return -1;
}

struct Fixture {
    test::TempDir tmp;
    std::string memoryFile() const {
        for (const auto &entry : std::filesystem::recursive_directory_iterator(tmp.path()))
            if (entry.path().filename().string().starts_with("socket-owners-"))
                return entry.path().string();
        return {};
    }
    std::string netstat() {
        const std::string out = tmp.path().string() + "/netstat.txt";
        test::ChildProcess child(kCmd, {"/C", "netstat -ano -p tcp"}, {{"TMPDIR", tmp.path().string()}}, out);
        EXPECT_EQ(child.waitExit(std::chrono::seconds(20)), 0);
        return readFile(out);
    }
};

// Everything runs on a thread of its own, which alone enters the new network namespace.
template <class Body> void inPrivateNetwork(Body body) {
    std::string skip;
    std::async(std::launch::async, [&] {
        if (!test::enterPrivateNetwork()) {
            skip = std::strerror(errno);
            return;
        }
        body();
    }).get();
    if (!skip.empty())
        GTEST_SKIP() << "cannot make a network namespace: " << skip;
}

// A connected pair on the loopback interface: the listener, the client end (without close-on-exec
// when it is to be inherited) and the accepted end, and the client's local port.
struct LoopbackPair {
    int listener = -1, client = -1, accepted = -1;
    int port = 0;

    explicit LoopbackPair(bool inheritable) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        client = ::socket(AF_INET, SOCK_STREAM | (inheritable ? 0 : SOCK_CLOEXEC), 0);
        if (::connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return;
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_in local{};
        len = sizeof local;
        ::getsockname(client, reinterpret_cast<sockaddr *>(&local), &len);
        port = ntohs(local.sin_port);
    }
    ~LoopbackPair() {
        for (int fd : {listener, client, accepted})
            if (fd >= 0)
                ::close(fd);
    }
    LoopbackPair(const LoopbackPair &) = delete;
    LoopbackPair &operator=(const LoopbackPair &) = delete;
};

TEST(StandInOwnerMemory, RememberedOwnersAreCheckedAgainstTheKernel) {
    inPrivateNetwork([] {
        Fixture f;
        LoopbackPair pair(true);
        ASSERT_GE(pair.accepted, 0);
        const int port = pair.port;
        struct stat st {};
        ASSERT_EQ(::fstat(pair.client, &st), 0);
        const std::string inode = std::to_string(st.st_ino);

        EXPECT_EQ(ownerOfLocalPort(f.netstat(), port), ::getpid());
        const std::string memory = f.memoryFile();
        ASSERT_FALSE(memory.empty()) << "nothing remembered under " << f.tmp.path();
        EXPECT_NE(readFile(memory).find(inode + " " + std::to_string(::getpid()) + " "), std::string::npos);

        // The socket changes hands: a child inherits it and this process lets go of its own
        // descriptor. The remembered owner no longer holds it, so the stand-in looks again.
        test::ChildProcess holder("/bin/sleep", {"60"}, {}, f.tmp.path().string() + "/holder.txt");
        ::close(std::exchange(pair.client, -1));
        EXPECT_EQ(ownerOfLocalPort(f.netstat(), port), holder.pid());

        // A forged entry naming a process that does not hold the socket is not believed.
        const auto rewrite = [&](const std::string &entry) {
            std::istringstream lines(readFile(memory));
            std::string line, text;
            while (std::getline(lines, line))
                text += (line.starts_with(inode + " ") ? entry : line) + "\n";
            std::ofstream(memory, std::ios::trunc) << text;
        };
        rewrite(inode + " 1 0");
        EXPECT_EQ(ownerOfLocalPort(f.netstat(), port), holder.pid());

        // A socket without an owner at one walk only (a connection not yet accepted, say) is
        // looked for again.
        rewrite(inode + " -1 0");
        EXPECT_EQ(ownerOfLocalPort(f.netstat(), port), holder.pid());

        // "No owner" at two walks in a row stands while the memory is fresh (this is what saves
        // the walk on a quiet machine), and not once it has expired.
        rewrite(inode + " 0 0");
        EXPECT_EQ(ownerOfLocalPort(f.netstat(), port), 0);
        const timespec old[2] = {{::time(nullptr) - 31, 0}, {::time(nullptr) - 31, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, memory.c_str(), old, 0), 0);
        EXPECT_EQ(ownerOfLocalPort(f.netstat(), port), holder.pid());

        // A memory file that is not ours to trust is ignored as a whole.
        std::ofstream(memory, std::ios::trunc) << "garbage\n" << inode << " 0 0\n";
        EXPECT_EQ(ownerOfLocalPort(f.netstat(), port), holder.pid());

        holder.stop();
    });
}

// A memory folder that others could write to, or that is not a folder of this user, is not used.
TEST(StandInOwnerMemory, UnsafeFolderIsNotUsed) {
    inPrivateNetwork([] {
        Fixture f;
        const std::string dir = f.tmp.path().string() + "/parvel-stand-in-" + std::to_string(::getuid());
        ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
        LoopbackPair pair(false);
        ASSERT_GE(pair.accepted, 0);

        EXPECT_EQ(ownerOfLocalPort(f.netstat(), pair.port), ::getpid());
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the stand-in wrote into a folder open to others";
    });
}

} // namespace
