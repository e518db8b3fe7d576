/*
 * Exercises the HTTP service against unusual clients: hundreds of idle connections next to a
 * byte-at-a-time sender, pipelined keep-alive requests, a stop while connections wait, the
 * TCP_NODELAY setting on server sockets, exports abandoned partway, and 2000 randomized malformed
 * requests. Most tests use the HttpRobustness fixture. It raises the open-file limit and starts a
 * TestServer whose snapshot and CSV export both come from one 5000-connection snapshot. Its
 * health() probe shows, after each stress, that the service still answers.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "service/csv_export.h"
#include "service/http_service.h"
#include "support/raw_http.h"
#include "support/test_server.h"

using namespace parvel;
using namespace parvel::service;
using namespace std::chrono_literals;
using parvel::test::connectLoopback;

namespace {

// The exact body /api/health must return, newline included. It is compared against directly and
// also searched for in raw response streams.
const std::string kHealth = "{\"product\":\"Parvel\",\"status\":\"ok\",\"version\":\"1.0.14\"}\n";

// Cycles through 50 program names and 250 remote addresses, and gives each connection a long
// organisation name with its index. For n = 5000 the export runs to thousands of lines.
Snapshot bigSnapshot(int n) {
    Snapshot s;
    s.Now = "2025-03-01T14:05:09+01:00";
    std::vector<Conn> conns(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        conns[i].Program = "prog" + std::to_string(i % 50) + ".exe";
        conns[i].RemoteIP = "198.51.100." + std::to_string(i % 250);
        conns[i].RemotePort = "443";
        conns[i].Org = "An organisation with a longer name, " + std::to_string(i);
    }
    s.Connections = std::move(conns);
    return s;
}

// Lifts the soft descriptor limit to the hard one. Both ends of every connection live in this
// process, so the 500 idle clients alone hold over a thousand descriptors.
void raiseFileLimit() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

class HttpRobustness : public ::testing::Test {
protected:
    std::unique_ptr<test::TestServer> server;
    void SetUp() override {
        raiseFileLimit();
        ServiceOptions opts;
        // The snapshot is built once and shared. Both the snapshot callback and the export handler
        // return a copy of it on each call.
        const auto snap = std::make_shared<Snapshot>(bigSnapshot(5000));
        opts.snapshot = [snap] { return *snap; };
        opts.dataDir = "/data";
        // The export tests below request /api/export.csv and receive this handler's CSV of the
        // shared snapshot.
        opts.exportCSV = [snap](const httplib::Request &req, httplib::Response &res) {
            exportCSV([snap] { return *snap; }, req, res);
        };
        server = std::make_unique<test::TestServer>(opts);
    }
    test::RawResponse health() { return test::rawRequest(server->port(), "GET", "/api/health", server->host()); }
};

TEST_F(HttpRobustness, IdleAndSlowClientsDoNotBlockOthers) {
    // 500 connections that send nothing, and one that sends its request a byte at a time.
    std::vector<int> idle;
    for (int i = 0; i < 500; ++i) {
        const int fd = connectLoopback(server->port());
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    const int slow = connectLoopback(server->port());
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: " + server->host() + "\r\nConnection: close\r\n\r\n";
    auto longest = 0ms;
    // After every eighth byte of the slow request, a separate full health request must be answered
    // while the 500 idle sockets stay open. The longest wait is recorded and printed, not
    // asserted.
    for (std::size_t i = 0; i < request.size(); ++i) {
        ::send(slow, request.data() + i, 1, MSG_NOSIGNAL);
        if (i % 8 == 0) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(health().body, kHealth);
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start));
        }
    }
    std::string answer;
    char buf[4096];
    // Reads until the server closes, which the Connection: close header in the slow request asks
    // for.
    for (ssize_t n; (n = ::recv(slow, buf, sizeof buf, 0)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    EXPECT_NE(answer.find(kHealth), std::string::npos);
    ::close(slow);
    for (int fd : idle)
        ::close(fd);
    RecordProperty("longest_health_ms", static_cast<int>(longest.count()));
    std::printf("longest /api/health answer beside 500 idle and one slow client: %lld ms\n",
                static_cast<long long>(longest.count()));
}

TEST_F(HttpRobustness, KeptAliveConnectionAnswersEveryRequestInOrder) {
    // Three requests on one connection: the first alone, then two sent in one write, so the
    // third arrives while the second is read; each is answered, in order, on the same connection.
    const std::string get = "GET /api/health HTTP/1.1\r\nHost: " + server->host() + "\r\n";
    const int fd = connectLoopback(server->port());
    ASSERT_GE(fd, 0);
    // A 10 s receive timeout makes a missing answer fail the recv instead of blocking the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    const std::string first = get + "\r\n";
    ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    char buf[4096];
    // Waits for the whole first answer before sending more, so the first request travels alone.
    while (got.find(kHealth) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "no answer to the first request";
        got.append(buf, static_cast<std::size_t>(n));
    }
    // The third request follows the second in the same buffer and carries Connection: close. The
    // server then closes after answering it, which ends the read loop below.
    const std::string two = get + "\r\n" + get + "Connection: close\r\n\r\n";
    ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t answers = 0;
    // Counts status lines. Three 200s, with the stream ending in a health body, show that every
    // request got its answer.
    for (auto pos = got.find("HTTP/1.1 200 OK\r\n"); pos != std::string::npos;
         pos = got.find("HTTP/1.1 200 OK\r\n", pos + 1))
        ++answers;
    EXPECT_EQ(answers, 3u) << got;
    EXPECT_EQ(got.substr(got.size() - kHealth.size()), kHealth);
}

TEST(HttpServerStop, EndsConnectionsWaitingForARequestOrForTheRestOfOne) {
    raiseFileLimit();
    ServiceOptions opts;
    opts.snapshot = [] { return Snapshot{}; };
    auto server = std::make_unique<test::TestServer>(opts);
    // One client idle, one halfway through its request line: both wait on the server's side,
    // for the next request (5 s) or for the rest of this one (a day).
    const int idle = connectLoopback(server->port());
    const int partial = connectLoopback(server->port());
    ASSERT_GE(idle, 0);
    ASSERT_GE(partial, 0);
    ::send(partial, "GET /api/hea", 12, MSG_NOSIGNAL);
    // A full request on a third connection shows the server is serving while the other two wait.
    EXPECT_EQ(test::rawRequest(server->port(), "GET", "/api/health", server->host()).body, kHealth);
    // The stop must not wait for either: the server is gone, and both clients see the
    // connection closed, well before the idle limit.
    auto stopped = std::async(std::launch::async, [&server] { server.reset(); });
    // The 3 s bound is below the 5 s idle wait named above, so waiting out the idle client would
    // fail this check.
    ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready) << "stop waited for a waiting connection";
    for (int fd : {idle, partial}) {
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte;
        // recv returning 0 means the server closed the connection in order. A -1 after the 3 s
        // timeout would mean the connection was left open.
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "connection still open after stop";
        ::close(fd);
    }
}

// Finds the server's socket for this connection and requires TCP_NODELAY to be set on it.
TEST(HttpServerConnections, SendTheirAnswersWithoutWaitingForAcknowledgements) {
    // An answer goes out as a head and a body; with the kernel's coalescing of short writes the
    // last piece of a large body waits for the client's delayed acknowledgement (about 40 ms).
    ServiceOptions opts;
    opts.snapshot = [] { return Snapshot{}; };
    test::TestServer server(opts);
    const int client = connectLoopback(server.port());
    ASSERT_GE(client, 0);
    const std::string req = "GET /api/health HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";
    ASSERT_EQ(::send(client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char answer[512];
    ASSERT_GT(::recv(client, answer, sizeof answer, 0), 0); // the server has set up its end
    std::string ip;
    int clientPort = 0;
    ASSERT_TRUE(platform::socketAddress(client, false, ip, clientPort));
    // The server's end of this connection is a descriptor of this process.
    int serverEnd = -1;
    // Scans descriptors 0 to 4095 for one whose local port is the server's and whose peer port is
    // the client's. Only ports are compared, since both ends are on loopback.
    for (int fd = 0; fd < 4096 && serverEnd < 0; ++fd) {
        int local = 0, peer = 0;
        if (fd != client && platform::socketAddress(fd, false, ip, local) && local == server.port() &&
            platform::socketAddress(fd, true, ip, peer) && peer == clientPort)
            serverEnd = fd;
    }
    ASSERT_GE(serverEnd, 0) << "no server-side socket for the client's port";
    int noDelay = 0;
    socklen_t len = sizeof noDelay;
    ASSERT_EQ(::getsockopt(serverEnd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
    EXPECT_NE(noDelay, 0);
    ::close(client);
}

// The stalled client never reads, so the server's writes to it back up. Twenty more clients read
// at most 100 bytes each and close. Afterwards, health and a complete export must still come back:
// 5001 newlines, one more than the 5000 rows.
TEST_F(HttpRobustness, ClientsThatStopReadingOrLeaveMidExport) {
    // One client asks for the export and never reads; others leave after the first bytes.
    const int stalled = connectLoopback(server->port());
    const std::string req = "GET /api/export.csv HTTP/1.1\r\nHost: " + server->host() + "\r\n\r\n";
    ::send(stalled, req.data(), req.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 20; ++i) {
        const int fd = connectLoopback(server->port());
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[100];
        ::recv(fd, buf, sizeof buf, 0);
        ::close(fd);
    }
    EXPECT_EQ(health().body, kHealth);
    const auto full = test::rawRequest(server->port(), "GET", "/api/export.csv", server->host());
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(std::count(full.body.begin(), full.body.end(), '\n'), 5001);
    ::close(stalled);
}

TEST_F(HttpRobustness, RandomRequestsNeverBreakTheService) {
    // A fixed seed makes the 2000 requests identical on every run, so a failure can be reproduced.
    std::mt19937 rng(20261215);
    const std::vector<std::string> methods = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH",
                                              "TRACE", "CONNECT", "FOO", "", "G\x01T"};
    const std::vector<std::string> paths = {"/", "/api/snapshot", "/api/health", "/api/debug", "//x", "/%zz",
                                            "/%", "/a/../../b", "/api/export.csv?x=%ff", "*", "/\xff\xfe",
                                            std::string(9000, 'a'), "/api/%2e%2e/health", ""};
    auto pick = [&](const std::vector<std::string> &v) { return v[rng() % v.size()]; };
    int answered = 0;
    for (int i = 0; i < 2000; ++i) {
        // Each request pairs a listed method and path, some of them empty, oversized or malformed,
        // with a random HTTP/1.0 or HTTP/1.1 version.
        std::string req = pick(methods) + " " + pick(paths) + " HTTP/1." + std::to_string(rng() % 2) + "\r\n";
        if (rng() % 4)
            req += "Host: " + server->host() + "\r\n";
        if (rng() % 10 == 0)
            req += "X-Big: " + std::string(rng() % 20000, 'x') + "\r\n";
        if (rng() % 10 == 0)
            req += "Content-Length: " + std::to_string(rng() % 100) + "\r\n";
        if (rng() % 20 == 0)
            req += "Transfer-Encoding: chunked\r\n";
        // Adds a line made of one random byte repeated, which may be a control or high byte.
        if (rng() % 10 == 0)
            req += std::string(1 + rng() % 50, static_cast<char>(rng() % 256)) + "\r\n";
        req += "Connection: close\r\n\r\n";
        if (rng() % 3 == 0)
            req.resize(rng() % req.size()); // a request cut short, then the client leaves
        const int fd = connectLoopback(server->port());
        ASSERT_GE(fd, 0) << i;
        // With a 200 ms receive timeout, an answer counts only if its first bytes arrive in that
        // time. Requests left unanswered do not fail the test.
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buf[256];
        if (::recv(fd, buf, sizeof buf, 0) > 0)
            ++answered;
        ::close(fd);
    }
    // Some requests must be answered, and after all 2000 the health probe must still return the
    // exact body.
    EXPECT_GT(answered, 0);
    EXPECT_EQ(health().body, kHealth);
}

} // namespace
