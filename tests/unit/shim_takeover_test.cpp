// The stand-ins' answers for the port takeover and the browser start, on real processes and a
// real loopback listener.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/runner.h"
#include "service/port_takeover.h"
#include "support/temp_dir.h"

extern char **environ;

using namespace parvel;

namespace {

const std::string kShims = std::string(PARVEL_BINARY_DIR) + "/shims";

std::expected<std::string, std::string> cmd(const std::string &line) {
    return capture::runHidden(kShims + "/cmd", {"/C", line});
}

// A listening loopback socket on a free port, closed at the end.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Listener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(fd, 4);
        // Leaving the port at zero in the bind lets the kernel pick a free one; getsockname then
        // reads the chosen port back into addr.
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    // Closing frees the port, which the first test uses to get a port nobody holds.
    ~Listener() { ::close(fd); }
};

TEST(ShimTakeover, FindstrListsTheHoldersOfAPort) {
    Listener held;
    const auto out = cmd("netstat -ano -p tcp | findstr :" + std::to_string(held.port));
    ASSERT_TRUE(out) << out.error();
    EXPECT_NE(out->find("127.0.0.1:" + std::to_string(held.port)), std::string::npos) << *out;
    // Parsing the filtered output for this port must name exactly one holder: this test process.
    EXPECT_EQ(service::portHolderPIDs(*out, std::to_string(held.port), 0), std::vector<std::int64_t>{::getpid()});

    // A listener closed at the end of its block leaves a port that was just free, so findstr
    // matches no line and the pipeline fails with exit status 1.
    int freePort = 0;
    {
        Listener gone;
        freePort = gone.port;
    }
    const auto none = cmd("netstat -ano -p tcp | findstr :" + std::to_string(freePort));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "exit status 1");
}

TEST(ShimTakeover, TaskkillEndsTheProcess) {
    pid_t child = 0;
    char sleepProgram[] = "sleep";
    char seconds[] = "30";
    char *argv[] = {sleepProgram, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    const auto out = cmd("taskkill /PID " + std::to_string(child) + " /F");
    ASSERT_TRUE(out) << out.error();
    EXPECT_NE(out->find("SUCCESS"), std::string::npos);
    int status = 0;
    // Reaping the child shows it was killed by SIGKILL rather than exiting on its own.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // A PID that no process has makes taskkill fail with exit status 128 instead of 1.
    const auto missing = cmd("taskkill /PID 999999999 /F");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "exit status 128");
}

TEST(ShimTakeover, AnythingElseIsRefused) {
    // Each line is refused with exit status 1: a command chained after &, a missing or negative
    // PID, an extra word after the port, an empty port, and a port followed by a semicolon.
    for (const std::string line : {"taskkill /PID 12 /F & echo x", "taskkill /PID /F", "taskkill /PID -3 /F",
                                   "netstat -ano -p tcp | findstr :80 x", "netstat -ano -p tcp | findstr :",
                                   "netstat -ano -p tcp | findstr :80;id"}) {
        const auto out = cmd(line);
        ASSERT_FALSE(out) << line;
        EXPECT_EQ(out.error(), "exit status 1") << line;
    }
}

// The opener stand-ins hand the URL to whatever xdg-open comes first on PATH.
class ShimOpener : public ::testing::Test {
protected:
    test::TempDir dir;
    // PATH is saved when the fixture is built, before any test changes it, and an unset PATH is
    // kept as empty text; TearDown puts it back for later tests.
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    void TearDown() override { ::setenv("PATH", savedPath.c_str(), 1); }
};

TEST_F(ShimOpener, PassesTheUrlToTheDesktopOpener) {
    // The fake opener appends every argument it gets, each followed by |, to the file opened, so
    // the test can count calls and see each argument intact.
    dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" >> \"" + dir.str() + "/opened\"\n", true);
    ::setenv("PATH", (dir.str() + "/bin:" + savedPath).c_str(), 1);
    // The & and the quotes in the URL check that it reaches the opener as one unchanged argument.
    const std::string url = "http://127.0.0.1:8765/?a=1&b='x'";
    ASSERT_TRUE(capture::runHidden(kShims + "/rundll32", {"url.dll,FileProtocolHandler", url}));
    ASSERT_TRUE(capture::runHidden(kShims + "/explorer", {url}));
    EXPECT_EQ(dir.read("opened"), url + "|" + url + "|");

    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {url}, {"shell32.dll,Control_RunDLL", url}, {"url.dll,FileProtocolHandler"},
             {"url.dll,FileProtocolHandler", "--version"}}) {
        EXPECT_FALSE(capture::runHidden(kShims + "/rundll32", args)) << args.size();
    }
    EXPECT_FALSE(capture::runHidden(kShims + "/explorer", {url, url}));
}

TEST_F(ShimOpener, FailsWithoutAnOpener) {
    ::setenv("PATH", (dir.str() + "/empty").c_str(), 1);
    const auto out = capture::runHidden(kShims + "/rundll32", {"url.dll,FileProtocolHandler", "http://127.0.0.1:8765/"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "exit status 1");
}

} // namespace
