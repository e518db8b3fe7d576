/*
 * Tests httpGet against a local mock server. Any status comes back with its body, and the request
 * is a bare GET. Redirects are followed but a loop fails, and a body over kMaxResponseBody fails
 * whether its length is announced or streamed. Transport errors and an elapsed time limit give no
 * response. Two helpers read this process's peak resident memory from Linux /proc, and trickle
 * sends one byte per pause to test the time limit across a slow body.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "geo/http_client.h"
#include "support/mock_http.h"

using namespace parvel::geo;
using parvel::test::MockHttpServer;
using parvel::test::RefusingLoopbackPort;

namespace {

// Statuses other than 2xx are answers, not failures.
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
    // Any header the client adds beyond Host and Accept fails this check.
    for (const auto &[name, value] : requests[0].Headers)
        EXPECT_TRUE(allowed.count(name)) << "unexpected header " << name << ": " << value;
}

// Two hops, a 302 and then a 301, each its own request: three requests in all.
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

// Every hop redirects to the same path, so the client gives up and returns nothing. More than one
// request shows it did follow some hops.
TEST(GeoHttpClient, RedirectLoopFails) {
    MockHttpServer server;
    server.setResponder(
        [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/again", 302); });
    EXPECT_FALSE(httpGet(server.url() + "/again"));
    EXPECT_GT(server.requestCount(), 1u);
}

// A body of exactly the cap is accepted; one byte more fails.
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
            // The loop runs while sent is at most the cap, so it always sends at least one chunk
            // past the cap. A refused write ends it early once the client closes.
            for (std::size_t sent = 0; sent <= kMaxResponseBody; sent += chunk.size())
                if (!sink.write(chunk.data(), chunk.size()))
                    return false;
            sink.done();
            return true;
        });
    });
    EXPECT_FALSE(httpGet(server.url() + "/"));
}

// A refused port, an unparsable URL, a non-HTTP scheme and a zero time limit all fail. With the
// zero limit no request reaches the server.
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

// A server that never answers is abandoned near the given 200 ms, well before two seconds.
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

// Starts the peak resident memory of this process afresh from what it holds now.
void resetPeakResident() {
    // On Linux, writing 5 to clear_refs resets VmHWM to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The peak resident memory of this process since the last reset, in KiB.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // VmHWM's number follows the 6-character label; stol skips the spaces and stops at the unit.
    // Returns -1 when the line is absent.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Answers the body one byte at a time, with a pause before each byte.
void trickle(MockHttpServer &server, std::string body, std::chrono::milliseconds pause) {
    // Each provider holds its own copy of the body, and offset points at the next byte to send.
    server.setResponder([body = std::move(body), pause](const httplib::Request &, httplib::Response &res) {
        res.set_content_provider(body.size(), "application/json",
                                 [body, pause](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                     std::this_thread::sleep_for(pause);
                                     return sink.write(body.data() + offset, 1);
                                 });
    });
}

// Forty-three bytes at 10 ms each take about 430 ms, well inside the 5 s limit, so a slow but
// steady answer succeeds.
TEST(GeoHttpClient, ASlowAnswerCountsWhileItFitsTheLimit) {
    MockHttpServer server;
    const std::string body = R"({"success":true,"latitude":1,"longitude":2})"; // 43 bytes
    trickle(server, body, std::chrono::milliseconds(10));
    const auto whole = httpGet(server.url() + "/", std::chrono::seconds(5));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Body, body);

    // The same answer, byte by byte, takes longer than the limit: given up at the limit.
    trickle(server, body, std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(httpGet(server.url() + "/", std::chrono::milliseconds(800)));
    const auto took = std::chrono::steady_clock::now() - start;
    // At 100 ms a byte the body would take about 4.3 s. Failing between 0.7 and 2.5 s shows the
    // 800 ms limit bounds the whole transfer, not each read.
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// 100 MB, announced or streamed: the client stops at its cap, long before the end, and holds no
// more than that.
TEST(GeoHttpClient, AHundredMegabyteAnswerIsCutOffEarly) {
    constexpr std::size_t kHundredMB = 100'000'000;
    MockHttpServer server;
    auto sent = std::make_shared<std::atomic<std::size_t>>(0);
    // Shared by both responders. It counts the bytes the server managed to write and marks the
    // answer done once 100 MB have gone out.
    const auto provider = [sent](std::size_t, httplib::DataSink &sink) {
        static const std::string block(64 * 1024, 'x');
        if (!sink.write(block.data(), block.size()))
            return false;
        *sent += block.size();
        if (*sent >= kHundredMB)
            sink.done();
        return true;
    };
    // The same provider runs under both framings.
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "with its length announced" : "streamed without a length");
        *sent = 0;
        server.setResponder([announced, provider](const httplib::Request &, httplib::Response &res) {
            if (announced)
                res.set_content_provider(
                    kHundredMB, "application/json",
                    [provider](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                        return provider(offset, sink);
                    });
            else
                res.set_chunked_content_provider("application/json", provider);
        });
        // Reset just before the call, so the peak reflects only this request.
        resetPeakResident();
        const long peakBefore = peakResidentKiB();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(httpGet(server.url() + "/"));
        const auto took = std::chrono::steady_clock::now() - start;
        const long grewKiB = peakResidentKiB() - peakBefore;
        EXPECT_LT(took, kServiceTimeout);
        // Growth under 32 MiB shows the 100 MB were never held in memory.
        EXPECT_LT(grewKiB, 32 * 1024);
        // The server learns of the closed connection only when its socket buffers are full.
        EXPECT_LT(sent->load(), kHundredMB / 4);
        RecordProperty(announced ? "announced_ms" : "streamed_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        RecordProperty(announced ? "announced_peak_growth_kib" : "streamed_peak_growth_kib",
                       static_cast<int>(grewKiB));
    }
}

} // namespace
