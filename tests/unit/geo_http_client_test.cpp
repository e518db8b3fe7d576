#include <gtest/gtest.h>

#include <set>
#include <string>

#include "geo/http_client.h"
#include "support/mock_http.h"

using namespace parvel::geo;
using parvel::test::MockHttpServer;
using parvel::test::RefusingLoopbackPort;

namespace {

TEST(GeoHttpClient, ReturnsStatusAndBodyOfAnyAnswer) {
    MockHttpServer server;
    for (const int status : {200, 404, 500}) {
        server.respond(status, "body " + std::to_string(status), "text/plain");
        const auto response = httpGet(server.url() + "/x");
        ASSERT_TRUE(response) << status;
        EXPECT_EQ(response->Status, status);
        EXPECT_EQ(response->Body, "body " + std::to_string(status));
    }
}

TEST(GeoHttpClient, SendsOnePlainGetWithoutExtraHeaders) {
    MockHttpServer server;
    server.respond(200, "{}");
    ASSERT_TRUE(httpGet(server.url() + "/8.8.8.8?fields=a,b"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Target, "/8.8.8.8?fields=a,b");
    // The server library adds the peer's and its own address as pseudo-headers.
    const std::set<std::string> allowed = {"Host",        "Accept",     "REMOTE_ADDR",
                                           "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
    for (const auto &[name, value] : requests[0].Headers)
        EXPECT_TRUE(allowed.count(name)) << "unexpected header " << name << ": " << value;
}

TEST(GeoHttpClient, FollowsRedirects) {
    MockHttpServer server;
    server.setResponder([](const httplib::Request &req, httplib::Response &res) {
        if (req.path == "/start") {
            res.set_redirect("/middle", 302);
        } else if (req.path == "/middle") {
            res.set_redirect("/end", 301);
        } else {
            res.set_content("arrived", "text/plain");
        }
    });
    const auto response = httpGet(server.url() + "/start");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, 200);
    EXPECT_EQ(response->Body, "arrived");
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST(GeoHttpClient, RedirectLoopFails) {
    MockHttpServer server;
    server.setResponder(
        [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/again", 302); });
    EXPECT_FALSE(httpGet(server.url() + "/again"));
    EXPECT_GT(server.requestCount(), 1u);
}

TEST(GeoHttpClient, BodyIsCappedAtOneMebibyte) {
    MockHttpServer server;
    server.respond(200, std::string(kMaxResponseBody, 'a'), "text/plain");
    const auto atCap = httpGet(server.url() + "/");
    ASSERT_TRUE(atCap);
    EXPECT_EQ(atCap->Body.size(), kMaxResponseBody);

    server.respond(200, std::string(kMaxResponseBody + 1, 'a'), "text/plain");
    EXPECT_FALSE(httpGet(server.url() + "/"));

    // Without a length announced in advance the cap must hold while the body streams in.
    server.setResponder([](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink &sink) {
            const std::string chunk(64 * 1024, 'b');
            for (std::size_t sent = 0; sent <= kMaxResponseBody; sent += chunk.size())
                if (!sink.write(chunk.data(), chunk.size()))
                    return false;
            sink.done();
            return true;
        });
    });
    EXPECT_FALSE(httpGet(server.url() + "/"));
}

TEST(GeoHttpClient, TransportFailuresGiveNoResponse) {
    RefusingLoopbackPort refused;
    EXPECT_FALSE(httpGet(refused.url() + "/"));
    EXPECT_FALSE(httpGet("not a url"));
    EXPECT_FALSE(httpGet("ftp://127.0.0.1/"));
    MockHttpServer server;
    server.respond(200, "ok", "text/plain");
    EXPECT_FALSE(httpGet(server.url() + "/", std::chrono::milliseconds(0)));
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(GeoHttpClient, TimeLimitIsAParameter) {
    MockHttpServer server;
    server.hang();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(httpGet(server.url() + "/", std::chrono::milliseconds(200)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(server.requestCount(), 1u);
}

} // namespace
