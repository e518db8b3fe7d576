/*
 * Tests browser starting in the service: healthURL; waitForHealthAndOpen, which polls a health URL
 * and then calls the given opener; and openBrowserRobust, which picks a starter program from PATH.
 * StatusServer answers /api/health with one fixed status and counts requests. A listener that
 * never accepts gives connections nobody answers. BrowserStart writes shell scripts that record
 * their arguments into a temporary PATH.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "service/browser_launch.h"
#include "support/temp_dir.h"

using namespace parvel;
using namespace parvel::service;
using namespace std::chrono_literals;

namespace {

// A loopback server answering /api/health with a fixed status, counting requests.
struct StatusServer {
    httplib::Server server;
    std::thread thread;
    std::atomic<int> requests{0};
    int port = 0;

    explicit StatusServer(int status) {
        server.Get("/api/health", [this, status](const httplib::Request &, httplib::Response &res) {
            ++requests;
            res.status = status;
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~StatusServer() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Short polling so the tests finish quickly; by the silent-server test's own comment, this means
// at most 100 ms per attempt, 4 attempts and 10 ms pauses.
const HealthPolling kQuick{100ms, 4, 10ms};

TEST(BrowserLaunch, HealthURL) {
    // Any run of trailing slashes, or none, gives the same health URL.
    EXPECT_EQ(healthURL("http://127.0.0.1:8765/"), "http://127.0.0.1:8765/api/health");
    EXPECT_EQ(healthURL("http://127.0.0.1:8765///"), "http://127.0.0.1:8765/api/health");
    EXPECT_EQ(healthURL("http://127.0.0.1:8765"), "http://127.0.0.1:8765/api/health");
}

TEST(BrowserLaunch, OpensOnceAfterTheFirstAnswerBelow500) {
    // Every status below 500 counts as up on the first request: one poll, then one open with the
    // URL as given.
    for (int status : {200, 404, 499}) {
        StatusServer server(status);
        std::vector<std::string> opened;
        waitForHealthAndOpen(server.url(), kQuick, [&](const std::string &u) { opened.push_back(u); });
        EXPECT_EQ(opened, std::vector<std::string>{server.url()}) << status;
        EXPECT_EQ(server.requests, 1) << status;
    }
}

TEST(BrowserLaunch, ServerErrorsDoNotCountButTheBrowserStillOpens) {
    StatusServer server(503);
    int opened = 0;
    waitForHealthAndOpen(server.url(), kQuick, [&](const std::string &) { ++opened; });
    EXPECT_EQ(opened, 1);
    // A 503 on every poll uses up all attempts, and the opener is still called once after the
    // last.
    EXPECT_EQ(server.requests, kQuick.attempts);
}

TEST(BrowserLaunch, SilentServerEndsEachAttemptAtTheLimit) {
    // A listener that never accepts: connections complete in the backlog but nothing answers.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    int opened = 0;
    const auto start = std::chrono::steady_clock::now();
    waitForHealthAndOpen(url, kQuick, [&](const std::string &) { ++opened; });
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_EQ(opened, 1);
    // Four attempts bounded by the 100 ms limit each, plus the pauses.
    EXPECT_GE(took, 4 * 100ms);
    EXPECT_LT(took, 4s);
}

// The browser starts go to whatever rundll32 and explorer come first on PATH.
class BrowserStart : public ::testing::Test {
protected:
    test::TempDir dir;
    // Read when the fixture is built, before SetUp narrows PATH to the temporary bin folder, and
    // put back in TearDown.
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    void SetUp() override { ::setenv("PATH", (dir.str() + "/bin").c_str(), 1); }
    void TearDown() override { ::setenv("PATH", savedPath.c_str(), 1); }
    void tool(const std::string &name) {
        // The script writes its own path and arguments into <name>.args, showing which starter ran
        // and with what.
        dir.write("bin/" + name, "#!/bin/sh\necho \"$0 $*\" > \"" + dir.str() + "/" + name + ".args\"\n", true);
    }
    std::string waitFor(const std::string &file) {
        // Polls up to 500 times at 10 ms, about 5 s, because the file appears only once the
        // started script has run; an empty result means it never wrote.
        for (int i = 0; i < 500; ++i) {
            const std::string text = dir.read(file);
            if (!text.empty())
                return text;
            std::this_thread::sleep_for(10ms);
        }
        return "";
    }
};

TEST_F(BrowserStart, UsesTheUrlHandlerFirst) {
    tool("rundll32");
    tool("explorer");
    openBrowserRobust("http://127.0.0.1:8765/");
    EXPECT_EQ(waitFor("rundll32.args"), dir.str() + "/bin/rundll32 url.dll,FileProtocolHandler http://127.0.0.1:8765/\n");
    // Gives a later explorer start time to write its file before checking that none came.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(dir.read("explorer.args"), "");
}

TEST_F(BrowserStart, FallsBackToExplorer) {
    tool("explorer");
    openBrowserRobust("http://127.0.0.1:8765/");
    EXPECT_EQ(waitFor("explorer.args"), dir.str() + "/bin/explorer http://127.0.0.1:8765/\n");
}

} // namespace
