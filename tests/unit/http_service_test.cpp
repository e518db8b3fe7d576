/*
 * Drives the HTTP service end to end through a test server on a loopback port and checks routes,
 * headers, bodies and refusals byte for byte. The HttpService fixture builds ServiceOptions from
 * its snapshotFn, an optional CSV export handler and a data directory, then start() launches a
 * TestServer. get() sends one raw request whose Host header is the server's own host, so the host
 * check lets it through. A test must call start() before get(). The options reach snapshotFn
 * through the fixture at each request, so a replacement is seen from then on. Two tests need no
 * fixture: one builds its own server with a pieced snapshot body, and one calls cleanRequestPath
 * directly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <regex>

#include "service/embedded.h"
#include "service/http_service.h"
#include "support/raw_http.h"
#include "support/test_server.h"

using namespace parvel;
using namespace parvel::service;
using parvel::test::rawExchange;
using parvel::test::rawRequest;

namespace {

// Only Now and GeoMode are set, and every other field keeps its default, so the snapshot encodes
// without error.
Snapshot sampleSnapshot() {
    Snapshot s;
    s.Now = "2025-03-01T14:05:09+01:00";
    s.GeoMode = "offline estimated GeoIP";
    return s;
}

class HttpService : public ::testing::Test {
protected:
    // Tests may replace this before start(); the server's snapshot callback calls whatever it
    // holds at request time.
    std::function<Snapshot()> snapshotFn = [] { return sampleSnapshot(); };
    // Declared after snapshotFn, so it is destroyed first, while its callback can still reach
    // snapshotFn.
    std::unique_ptr<test::TestServer> server;

    // With the default empty exportCSV handler, /api/export.csv has no route of its own and falls
    // through to the page, as the next test expects.
    void start(HttpHandler exportCSV = {}, std::string dir = "/data/Parvel") {
        ServiceOptions opts;
        opts.snapshot = [this] { return snapshotFn(); };
        opts.dataDir = std::move(dir);
        opts.exportCSV = std::move(exportCSV);
        server = std::make_unique<test::TestServer>(opts);
    }
    test::RawResponse get(const std::string &target, const std::string &method = "GET") {
        return rawRequest(server->port(), method, target, server->host());
    }
};

// The health body is fixed text: keys in byte order, no spaces and a trailing line feed.
TEST_F(HttpService, HealthBodyAndType) {
    start();
    const auto res = get("/api/health");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.body, "{\"product\":\"Parvel\",\"status\":\"ok\",\"version\":\"1.0.14\"}\n");
}

TEST_F(HttpService, EveryUnregisteredPathIsThePage) {
    start();
    const auto page = embeddedFile("assets/index.html");
    ASSERT_TRUE(page);
    // These cover the root, an unknown file, an unknown API path, a trailing slash, an upper-case
    // variant and the export path with no handler. Each one shows that route matching is exact and
    // case-sensitive.
    for (const char *path : {"/", "/favicon.ico", "/api/other", "/api/snapshot/", "/API/health", "/api/export.csv"}) {
        const auto res = get(path);
        EXPECT_EQ(res.status, 200) << path;
        EXPECT_EQ(res.header("content-type"), "text/html; charset=utf-8") << path;
        EXPECT_EQ(res.body, *page) << path;
    }
    const auto logo = get("/assets/parvel-logo.png");
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.header("content-type"), "image/png");
    // The first eight bytes must be the PNG signature, so the asset is served as binary and not as
    // the page.
    EXPECT_EQ(logo.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// Any method reaches the same handler as GET. HEAD keeps the status and content type but sends no
// body.
TEST_F(HttpService, MethodsShareHandlersAndHeadHasNoBody) {
    start();
    const auto viaGet = get("/api/snapshot");
    for (const char *method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        const auto res = get("/api/snapshot", method);
        EXPECT_EQ(res.status, 200) << method;
        EXPECT_EQ(res.header("content-type"), "application/json") << method;
        EXPECT_EQ(res.body, viaGet.body) << method;
    }
    // A request with a body is answered the same.
    const auto withBody = rawExchange(server->port(), "POST /api/health HTTP/1.1\r\nHost: " + server->host() +
                                                          "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    // The five body bytes are read past and ignored, and the answer is the plain health body.
    EXPECT_EQ(withBody.status, 200);
    EXPECT_EQ(withBody.body, "{\"product\":\"Parvel\",\"status\":\"ok\",\"version\":\"1.0.14\"}\n");

    const auto head = get("/api/health", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "application/json");
    EXPECT_EQ(head.body, "");
}

// Browsers accept compressed answers; the dashboard's bodies still go out as they are, since
// compressing megabytes of JSON per request costs far more than loopback bytes.
TEST_F(HttpService, BodiesAreSentUncompressedWhateverTheClientAccepts) {
    start();
    const auto page = embeddedFile("assets/index.html");
    ASSERT_TRUE(page);
    const std::string health = "{\"product\":\"Parvel\",\"status\":\"ok\",\"version\":\"1.0.14\"}\n";
    const std::string snapshot = get("/api/snapshot").body;
    ASSERT_FALSE(snapshot.empty());
    // Each path is paired with the exact bytes a plain GET returns. The snapshot stays the same
    // between requests because sampleSnapshot is constant.
    const std::pair<const char *, std::string> cases[] = {
        {"/", std::string(*page)}, {"/api/health", health}, {"/api/snapshot", snapshot}};
    for (const char *accept : {"gzip, deflate, br", "br", "gzip"}) {
        for (const auto &[path, body] : cases) {
            const auto res = rawExchange(server->port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: " +
                                                             server->host() + "\r\nAccept-Encoding: " + accept +
                                                             "\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(res.status, 200) << path << " " << accept;
            EXPECT_FALSE(res.has("content-encoding")) << path << " " << accept;
            // A content-length equal to the raw size, with no content-encoding header, shows that
            // the body was sent as it is for every Accept-Encoding value.
            EXPECT_EQ(res.header("content-length"), std::to_string(body.size())) << path << " " << accept;
            EXPECT_EQ(res.body, body) << path << " " << accept;
        }
    }
}

// A snapshot body given as pieces reaches the client whole, also when a piece is far larger than
// a socket buffer, and no pieces is an empty body.
TEST(HttpServicePieces, SnapshotBodyPiecesAreSentInOrder) {
    // Set on the test's thread, read on the server's connection threads.
    std::mutex mu;
    // Shared const strings that the server's callback copies under the mutex. The test replaces
    // them between requests.
    BodyPieces pieces;
    ServiceOptions opts;
    opts.snapshot = [] { return Snapshot{}; };
    opts.snapshotBody = [&] {
        std::lock_guard lock(mu);
        return pieces;
    };
    test::TestServer server(opts);

    // The size is 5 MiB plus 7 bytes, and every 4093rd byte is a letter, so a dropped, repeated or
    // shifted chunk changes the body. For example, index 4093 gets 'a' + 4093 % 26 = 'a' + 11 =
    // 'l'.
    std::string big(5 * 1024 * 1024 + 7, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4093)
        big[i] = static_cast<char>('a' + i % 26);
    const std::vector<std::vector<std::string>> cases = {
        {"{\"a\":", big, "}\n"}, {"", "[1]", ""}, {"only\n"}, {}};
    for (const auto &texts : cases) {
        std::string whole;
        {
            std::lock_guard lock(mu);
            pieces.clear();
            for (const auto &t : texts) {
                pieces.push_back(std::make_shared<const std::string>(t));
                whole += t;
            }
        }
        const auto res = rawRequest(server.port(), "GET", "/api/snapshot", server.host());
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("content-type"), "application/json");
        EXPECT_EQ(res.header("content-length"), std::to_string(whole.size()));
        // EXPECT_TRUE with sizes in the message, rather than EXPECT_EQ, avoids printing two 5 MiB
        // bodies when they differ.
        EXPECT_TRUE(res.body == whole) << "body of " << res.body.size() << " bytes, expected " << whole.size();
        const auto head = rawRequest(server.port(), "HEAD", "/api/snapshot", server.host());
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.body, "");
    }
}

// Double slashes, dot segments and ".." above the root all get a 301 to the cleaned path with the
// query kept. The body must not contain the product name, so it is neither the page nor JSON.
TEST_F(HttpService, UncleanPathsRedirectToTheCleanedPath) {
    start();
    const std::pair<const char *, const char *> cases[] = {
        {"//api/health", "/api/health"},
        {"/api/./health", "/api/health"},
        {"/x/../api/health?a=1", "/api/health?a=1"},
        {"/a//b/", "/a/b/"},
        {"/..", "/"},
    };
    for (const auto &[from, to] : cases) {
        const auto res = get(from);
        EXPECT_EQ(res.status, 301) << from;
        EXPECT_EQ(res.header("location"), to) << from;
        EXPECT_EQ(res.body.find("Parvel"), std::string::npos) << from;
    }
}

TEST_F(HttpService, ForeignHostIsRefused) {
    start();
    const int port = server->port();
    const std::string own = std::to_string(port);
    // The refused hosts are a foreign name with and without the server's port, a name that only
    // starts with the loopback address, the loopback name on another port, and another address on
    // the right port. Each is refused on API paths and on the page alike.
    for (const std::string &host : std::vector<std::string>{"evil.example", "evil.example:" + own, "127.0.0.1.evil.example:" + own,
                                   "localhost:1", "10.0.0.1:" + own}) {
        for (const char *path : {"/api/snapshot", "/api/debug", "/"}) {
            const auto res = rawRequest(port, "GET", path, host);
            EXPECT_EQ(res.status, 403) << host << path;
            EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
            EXPECT_EQ(res.body.find("Parvel"), std::string::npos);
            // Refusals are short plain text ending in a line feed, marked nosniff, and never carry
            // the product name.
            EXPECT_EQ(res.body.back(), '\n');
        }
    }
    // Accepted forms are the loopback address or name, with no port or the server's own port. The
    // name is matched without regard to case.
    for (const std::string &host : std::vector<std::string>{"127.0.0.1", "127.0.0.1:" + own, "localhost", "LOCALHOST:" + own})
        EXPECT_EQ(rawRequest(port, "GET", "/api/health", host).status, 200) << host;

    // HTTP/1.0 without a Host header is served.
    const auto old = rawExchange(port, "GET /api/health HTTP/1.0\r\n\r\n");
    // An HTTP/1.0 request with no Host header at all is served.
    EXPECT_EQ(old.status, 200);
    EXPECT_EQ(old.body, "{\"product\":\"Parvel\",\"status\":\"ok\",\"version\":\"1.0.14\"}\n");
}

TEST_F(HttpService, DebugObjectKeysInOrder) {
    start({}, "C:\\ProgramData\\Korvalt\\Parvel");
    const auto res = get("/api/debug");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), "application/json");
    // The regex needs four backslashes per directory separator. The directory C:\ProgramData is
    // written in JSON as C:\\ProgramData, and each of those two backslashes is escaped again for
    // the regex. The key order is data_dir, log_file, snapshot and tips, and tips has exactly four
    // strings.
    const std::regex shape(R"(^\{"data_dir":"C:\\\\ProgramData\\\\Korvalt\\\\Parvel","log_file":"[^"]*parvel\.log",)"
                           R"("snapshot":\{"name":"Parvel".*"note":"[^"]*"\},"tips":\["[^"]*","[^"]*","[^"]*","[^"]*"\]\}\n$)");
    EXPECT_TRUE(std::regex_match(res.body, shape)) << res.body;
    EXPECT_NE(res.body.find("\"Hvis total_connections fortsatt er 0: kjør Parvel-console.exe og send loggen.\""),
              std::string::npos);
}

// A NaN latitude makes encoding fail. Both /api/snapshot and /api/debug still answer 200 with the
// JSON content type, but with an empty body and not an error page.
TEST_F(HttpService, UnencodableSnapshotGivesAnEmptyJsonBody) {
    snapshotFn = [] {
        Snapshot s = sampleSnapshot();
        Conn c;
        c.Lat = std::numeric_limits<double>::quiet_NaN();
        s.Connections = std::vector<Conn>{c};
        return s;
    };
    start();
    for (const char *path : {"/api/snapshot", "/api/debug"}) {
        const auto res = get(path);
        EXPECT_EQ(res.status, 200) << path;
        EXPECT_EQ(res.header("content-type"), "application/json") << path;
        EXPECT_EQ(res.body, "") << path;
    }
}

TEST_F(HttpService, ExportRouteUsesItsHandler) {
    // The handler replaces the page fallback for this route and is used for a POST as well.
    start([](const httplib::Request &, httplib::Response &res) { res.set_content("a,b\n", "text/csv"); });
    const auto res = get("/api/export.csv", "POST");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), "text/csv");
    EXPECT_EQ(res.body, "a,b\n");
}

// Empty input becomes "/", and a missing leading slash is added. A trailing slash is kept, and
// ".." segments that would climb above the root stop at "/".
TEST(HttpRouting, CleanRequestPath) {
    const std::pair<const char *, const char *> cases[] = {
        {"", "/"},          {"/", "/"},         {"api", "/api"},      {"/a/b/", "/a/b/"},
        {"//", "/"},        {"/a/./", "/a/"},   {"/a/b/../../..", "/"}, {"/./", "/"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(cleanRequestPath(in), out) << in;
}

} // namespace
