// The real service while all three GeoIP services misbehave, served by mocks on 127.0.0.1: the
// cycle gives up on each within its time limits, publishes estimates, and stays answerable.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/mock_http.h"
#include "support/service_under_fault.h"

using namespace parvel::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kFaultyTools = std::string(PARVEL_SOURCE_DIR) + "/tests/fixtures/faulty";

TEST(GeoFaultsService, TheCyclePublishesEstimatesWhileEveryServiceMisbehaves) {
    // The first never answers; the second sends 100 MB; the third a valid answer, byte by byte,
    // slower than the limit.
    MockHttpServer hanging, huge, trickling;
    hanging.hang();
    auto sent = std::make_shared<std::atomic<std::size_t>>(0);
    huge.setResponder([sent](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider("application/json", [sent](std::size_t, httplib::DataSink &sink) {
            static const std::string block(64 * 1024, ' ');
            if (*sent >= 100'000'000u) {
                sink.done();
                return true;
            }
            *sent += block.size();
            return sink.write(block.data(), block.size());
        });
    });
    const std::string slowBody = R"({"country":"NO","loc":"59.9,10.7","org":"Too late"})";
    trickling.setResponder([slowBody](const httplib::Request &, httplib::Response &res) {
        res.set_content_provider(slowBody.size(), "application/json",
                                 [slowBody](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                     std::this_thread::sleep_for(200ms);
                                     return sink.write(slowBody.data() + offset, 1);
                                 });
    });

    ServiceUnderFault svc;
    svc.answer(
        "ps-tcp.out",
        R"([{"LocalAddress":"10.0.0.5","LocalPort":50123,"RemoteAddress":"203.0.113.7","RemotePort":443,"State":"Established","OwningProcess":812},)"
        R"({"LocalAddress":"10.0.0.5","LocalPort":50124,"RemoteAddress":"10.1.2.3","RemotePort":445,"State":"Established","OwningProcess":812}])");
    svc.answer("ps-proc.out", R"([{"Id":812,"ProcessName":"app","Path":null}])");
    svc.answer("ps-adapter.out", R"({"Name":"Ethernet","ReceivedBytes":1000,"SentBytes":500})");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(svc.start({kFaultyTools}, {{"PARVEL_GEOLOOKUP", "1"},
                                           {"PARVEL_GEOIP1_URL", hanging.url()},
                                           {"PARVEL_GEOIP2_URL", huge.url()},
                                           {"PARVEL_GEOIP3_URL", trickling.url()}}));

    // While the cycle waits on the services, the service answers at once and shows nothing yet.
    auto slowest = 0ms;
    json snap;
    while (snap["total_connections"] != 2 && std::chrono::steady_clock::now() - started < 30s) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(dashboardGet("/api/health").status, 200);
        snap = svc.getJson("/api/snapshot");
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - asked));
        std::this_thread::sleep_for(100ms);
    }
    const auto firstPublished =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(snap["total_connections"], 2);
    // One resolution: at most two time limits of 2.6 s and a quick failure, plus the capture.
    EXPECT_LT(firstPublished, 12s);
    EXPECT_LT(slowest, 2s);
    EXPECT_EQ(snap["geo_mode"], "external GeoIP enabled");

    const json estimated = connectionTo(snap, "203.0.113.7:443");
    EXPECT_EQ(estimated["country"], "Estimated");
    EXPECT_EQ(estimated["org"], "GeoIP lookup failed - estimated");
    EXPECT_EQ(estimated["lat"], 23.36);
    EXPECT_EQ(estimated["lon"], -102.48);
    EXPECT_EQ(estimated["risk"], "normal");
    EXPECT_EQ(connectionTo(snap, "10.1.2.3:445")["org"], "Private network");
    EXPECT_EQ(hanging.requestCount(), 1u);
    EXPECT_EQ(huge.requestCount(), 1u);
    EXPECT_EQ(trickling.requestCount(), 1u);
    EXPECT_LT(sent->load(), 25'000'000u) << "the client hung up early";

    // The estimate is cached: the next cycles ask nobody and come at the usual pace.
    snap = svc.snapshotWhen([](const json &s) {
        const json c = connectionTo(s, "203.0.113.7:443");
        return !c.is_null() && c["seen_count"] >= 3;
    });
    EXPECT_EQ(hanging.requestCount() + huge.requestCount() + trickling.requestCount(), 3u);

    const long peakKiB = svc.statusKiB("VmHWM");
    ::testing::Test::RecordProperty("first_publication_ms", static_cast<int>(firstPublished.count()));
    ::testing::Test::RecordProperty("slowest_answer_ms", static_cast<int>(slowest.count()));
    ::testing::Test::RecordProperty("service_peak_rss_kib", static_cast<int>(peakKiB));
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peakKiB, 64 * 1024) << "peak resident memory of the service";
#endif
}

} // namespace
