/*
 * Checks the three geolocation lookups against a local mock HTTP server: the request target each
 * one builds, how each reads its JSON answer into a Geo, and which answers count as failure.
 * runCases drives a table of status and body pairs through one lookup, one call per row. It
 * compares every field, plus Last, which comes from a fixed clock. Further tests cover a refused
 * port and base addresses read through an environment-like lookup function. The last test pits
 * every lookup against misbehaving servers, run in parallel so the slow cases share one time
 * limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "geo/geolocate.h"
#include "support/mock_http.h"

using namespace parvel;
using namespace parvel::geo;
using parvel::test::MockHttpServer;
using parvel::test::RefusingLoopbackPort;

namespace {

// Fields a successful lookup must yield. They are compared with EXPECT_EQ, so coordinates must
// match exactly, not within a tolerance.
struct Expected {
    std::string Country, Region, City, Org;
    double Lat, Lon;
};

// One table row: the label shown by SCOPED_TRACE, the status and body the mock server sends, and
// the Geo expected back.
struct ServiceCase {
    const char *what;
    int status;
    std::string body;
    std::optional<Expected> result; // nullopt: the service counts as failed
};

using ServiceFn = std::optional<Geo> (*)(const std::string &, const std::string &, const Clock &,
                                         std::chrono::milliseconds);

// Only mono is set, and it always returns the given instant, so runCases can require Geo::Last to
// equal exactly that value.
Clock fixedClock(MonoTime at) {
    Clock clock;
    clock.mono = [at] { return at; };
    return clock;
}

// One server serves every row, and its canned answer is swapped before each call. The final
// request count therefore checks that the rows, failing or not, took one request apiece in total.
void runCases(ServiceFn service, const std::vector<ServiceCase> &cases) {
    MockHttpServer server;
    // Five hours past the clock's epoch, so the expected Last is distinct from a
    // default-constructed MonoTime.
    const MonoTime at = MonoTime{} + std::chrono::hours(5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server.respond(c.status, c.body);
        const auto geo = service("203.0.113.7", server.url(), fixedClock(at), kServiceTimeout);
        // ASSERT returns from runCases on a mismatch, so the dereferences of c.result below never
        // meet an empty optional.
        ASSERT_EQ(geo.has_value(), c.result.has_value());
        if (!geo)
            continue;
        EXPECT_EQ(geo->Country, c.result->Country);
        EXPECT_EQ(geo->Region, c.result->Region);
        EXPECT_EQ(geo->City, c.result->City);
        EXPECT_EQ(geo->Org, c.result->Org);
        EXPECT_EQ(geo->Lat, c.result->Lat);
        EXPECT_EQ(geo->Lon, c.result->Lon);
        // Last must equal the fixed clock's time, so the lookup stamps its result from the Clock
        // passed to it.
        EXPECT_EQ(geo->Last, at);
    }
    EXPECT_EQ(server.requestCount(), cases.size()) << "one request per call";
}

// The IPv6 address goes into the path as it is, colons included, followed by the field list. The
// call leaves out the timeout, so the lookup's default applies.
TEST(GeoServiceWhoIs, RequestForm) {
    MockHttpServer server;
    // The smallest body that passes: success is true and the position is not 0,0.
    server.respond(200, R"({"success":true,"latitude":1,"longitude":2})");
    ASSERT_TRUE(geolocateIPWhoIs("2606:4700::1111", server.url(), Clock{}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Target,
              "/2606:4700::1111?fields=success,country,region,city,latitude,longitude,connection");
}

// The rows cover several rules. Org falls back to isp when it is empty or absent. Key lookup
// ignores letter case, but an exact-case key wins. A status of 500 is ignored when the body is
// good. Failure comes from a 0,0 position (negative zero included), from success not being boolean
// true, from a field of the wrong JSON type, or from a body that is not one JSON object.
TEST(GeoServiceWhoIs, SuccessPositionAndOrganisationRules) {
    runCases(
        geolocateIPWhoIs,
        {
            {"full answer", 200,
             R"({"ip":"203.0.113.7","success":true,"country":"Norway","region":"Oslo","city":"Oslo",
                      "latitude":59.9139,"longitude":10.7522,"connection":{"asn":1,"org":"Org AS","isp":"Isp AS"}})",
             Expected{"Norway", "Oslo", "Oslo", "Org AS", 59.9139, 10.7522}},
            {"empty org takes isp", 200,
             R"({"success":true,"country":"N","latitude":1,"longitude":2,"connection":{"org":"","isp":"Isp AS"}})",
             Expected{"N", "", "", "Isp AS", 1, 2}},
            {"missing org takes isp", 200,
             R"({"success":true,"latitude":1,"longitude":2,"connection":{"isp":"Isp AS"}})",
             Expected{"", "", "", "Isp AS", 1, 2}},
            {"no connection object", 200, R"({"success":true,"latitude":1,"longitude":2})",
             Expected{"", "", "", "", 1, 2}},
            {"keys in other letter case", 200,
             R"({"SUCCESS":true,"Country":"Norway","REGION":"Viken","City":"Drammen","Latitude":59.7,
                      "LONGITUDE":10.2,"Connection":{"ORG":"Org AS"}})",
             Expected{"Norway", "Viken", "Drammen", "Org AS", 59.7, 10.2}},
            {"exact key wins over another case", 200,
             R"({"success":true,"Country":"Wrong","country":"Right","latitude":1,"longitude":2})",
             Expected{"Right", "", "", "", 1, 2}},
            {"status 500 with a valid body", 500,
             R"({"success":true,"country":"Norway","latitude":1,"longitude":2})",
             Expected{"Norway", "", "", "", 1, 2}},
            {"one zero coordinate is fine", 200, R"({"success":true,"latitude":0,"longitude":-3.5})",
             Expected{"", "", "", "", 0, -3.5}},
            {"null reads as empty", 200, R"({"success":true,"country":null,"latitude":1,"longitude":2})",
             Expected{"", "", "", "", 1, 2}},
            {"text after the JSON value is ignored", 200,
             R"({"success":true,"latitude":1,"longitude":2} trailing)", Expected{"", "", "", "", 1, 2}},
            {"both coordinates zero", 200, R"({"success":true,"country":"X","latitude":0,"longitude":0})",
             std::nullopt},
            {"negative zero counts as zero", 200, R"({"success":true,"latitude":-0.0,"longitude":0})",
             std::nullopt},
            {"no coordinates at all", 200, R"({"success":true,"country":"X"})", std::nullopt},
            {"success false", 200,
             R"({"success":false,"message":"Reserved range","latitude":1,"longitude":2})", std::nullopt},
            {"success missing", 200, R"({"latitude":1,"longitude":2})", std::nullopt},
            {"success as text", 200, R"({"success":"true","latitude":1,"longitude":2})", std::nullopt},
            {"latitude as text", 200, R"({"success":true,"latitude":"1","longitude":2})", std::nullopt},
            {"connection not an object", 200,
             R"({"success":true,"latitude":1,"longitude":2,"connection":"x"})", std::nullopt},
            {"not JSON", 200, "<html>rate limited</html>", std::nullopt},
            {"empty body", 200, "", std::nullopt},
            {"truncated JSON", 200, R"({"success":true,"latitude":1,)", std::nullopt},
            {"array", 200, R"([{"success":true,"latitude":1,"longitude":2}])", std::nullopt},
            {"null", 200, "null", std::nullopt},
        });
}

// The address sits under /json/, and the field list asks for regionName and org but not isp.
TEST(GeoServiceIPAPI, RequestForm) {
    MockHttpServer server;
    server.respond(200, R"({"status":"success","lat":1,"lon":2})");
    ASSERT_TRUE(geolocateIPAPI("203.0.113.7", server.url(), Clock{}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Target, "/json/203.0.113.7?fields=status,country,regionName,city,org,lat,lon");
}

// Here success is the string field status, equal to exactly "success" with that letter case.
// Region comes from regionName, not region, and an empty org stays empty rather than taking isp. A
// 0,0 position still fails.
TEST(GeoServiceIPAPI, SuccessPositionAndOrganisationRules) {
    runCases(
        geolocateIPAPI,
        {
            {"full answer", 200,
             R"({"status":"success","country":"Norway","regionName":"Oslo County","region":"03","city":"Oslo",
                      "org":"Org AS","isp":"Isp AS","lat":59.9,"lon":10.7})",
             Expected{"Norway", "Oslo County", "Oslo", "Org AS", 59.9, 10.7}},
            {"empty org stays empty", 200, R"({"status":"success","org":"","isp":"Isp AS","lat":1,"lon":2})",
             Expected{"", "", "", "", 1, 2}},
            {"keys in other letter case", 200, R"({"STATUS":"success","RegionName":"R","LAT":1,"Lon":2})",
             Expected{"", "R", "", "", 1, 2}},
            {"status 500 with a valid body", 500, R"({"status":"success","lat":1,"lon":2})",
             Expected{"", "", "", "", 1, 2}},
            {"one zero coordinate is fine", 200, R"({"status":"success","lat":5,"lon":0})",
             Expected{"", "", "", "", 5, 0}},
            {"status value is case-sensitive", 200, R"({"status":"Success","lat":1,"lon":2})", std::nullopt},
            {"status fail", 200, R"({"status":"fail","message":"private range","lat":1,"lon":2})",
             std::nullopt},
            {"status missing", 200, R"({"lat":1,"lon":2})", std::nullopt},
            {"both coordinates zero", 200, R"({"status":"success","country":"X","lat":0,"lon":-0.0})",
             std::nullopt},
            {"lat as text", 200, R"({"status":"success","lat":"1","lon":2})", std::nullopt},
            {"not JSON", 200, "Too many requests", std::nullopt},
        });
}

// Here the address comes before /json, with no query string.
TEST(GeoServiceIPInfo, RequestForm) {
    MockHttpServer server;
    server.respond(200, R"({"loc":"1,2"})");
    ASSERT_TRUE(geolocateIPInfo("::ffff:1.2.3.4", server.url(), Clock{}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Target, "/::ffff:1.2.3.4/json");
}

// This lookup takes its position from one loc string. It needs exactly two comma-separated parts,
// each a whole finite number, with optional blanks or tabs around it, a sign and an exponent. For
// example, "1e1,-2.5E-1" gives 10 and -0.25, while 1e400 overflows and fails. Unlike the other two
// lookups, 0,0 is accepted, and an empty or missing country becomes GeoIP.
TEST(GeoServiceIPInfo, LocationAndCountryRules) {
    runCases(
        geolocateIPInfo,
        {
            {"full answer", 200,
             R"({"ip":"203.0.113.7","city":"Oslo","region":"Oslo","country":"NO","loc":"59.9127,10.7461",
                      "org":"AS1 Org AS"})",
             Expected{"NO", "Oslo", "Oslo", "AS1 Org AS", 59.9127, 10.7461}},
            {"blanks around the numbers", 200, R"({"country":"NO","loc":"59.91 , 10.75"})",
             Expected{"NO", "", "", "", 59.91, 10.75}},
            {"tabs and signs", 200, R"({"country":"NO","loc":"\t-33.5,\t+151.25 "})",
             Expected{"NO", "", "", "", -33.5, 151.25}},
            {"both zero is accepted", 200, R"({"country":"NO","loc":"0,0"})",
             Expected{"NO", "", "", "", 0, 0}},
            {"empty country", 200, R"({"country":"","loc":"1,2"})", Expected{"GeoIP", "", "", "", 1, 2}},
            {"missing country", 200, R"({"loc":"1,2","org":"Org"})", Expected{"GeoIP", "", "", "Org", 1, 2}},
            {"exponent form", 200, R"({"country":"NO","loc":"1e1,-2.5E-1"})",
             Expected{"NO", "", "", "", 10, -0.25}},
            {"keys in other letter case", 200, R"({"Country":"NO","LOC":"1,2","Org":"O"})",
             Expected{"NO", "", "", "O", 1, 2}},
            {"status 500 with a valid body", 500, R"({"country":"NO","loc":"1,2"})",
             Expected{"NO", "", "", "", 1, 2}},
            {"three parts", 200, R"({"country":"NO","loc":"1,2,3"})", std::nullopt},
            {"one part", 200, R"({"country":"NO","loc":"59.91"})", std::nullopt},
            {"trailing comma", 200, R"({"country":"NO","loc":"1,2,"})", std::nullopt},
            {"empty part", 200, R"({"country":"NO","loc":" ,10"})", std::nullopt},
            {"empty loc", 200, R"({"country":"NO","loc":""})", std::nullopt},
            {"missing loc", 200, R"({"country":"NO"})", std::nullopt},
            {"not a number", 200, R"({"country":"NO","loc":"north,east"})", std::nullopt},
            {"number with trailing text", 200, R"({"country":"NO","loc":"1.5x,2"})", std::nullopt},
            {"blank inside a number", 200, R"({"country":"NO","loc":"1 5,2"})", std::nullopt},
            {"double sign", 200, R"({"country":"NO","loc":"+-1,2"})", std::nullopt},
            {"not finite", 200, R"({"country":"NO","loc":"nan,inf"})", std::nullopt},
            {"out of range", 200, R"({"country":"NO","loc":"1e400,2"})", std::nullopt},
            {"loc as an array", 200, R"({"country":"NO","loc":[1,2]})", std::nullopt},
            {"not JSON", 200, "loc=1,2", std::nullopt},
        });
}

// A port that refuses connections makes every lookup return an empty result.
TEST(GeoServices, UnreachableServiceFails) {
    RefusingLoopbackPort refused;
    EXPECT_FALSE(geolocateIPWhoIs("203.0.113.7", refused.url(), Clock{}));
    EXPECT_FALSE(geolocateIPAPI("203.0.113.7", refused.url(), Clock{}));
    EXPECT_FALSE(geolocateIPInfo("203.0.113.7", refused.url(), Clock{}));
}

// By default the first and third bases use https and the second plain http. None of them ends with
// a slash.
TEST(GeoServices, BaseAddressesFromEnvironment) {
    const GeoServices defaults = defaultGeoServices();
    EXPECT_EQ(defaults.whoIsBase.rfind("https://", 0), 0u);
    EXPECT_EQ(defaults.ipApiBase.rfind("http://", 0), 0u);
    EXPECT_EQ(defaults.ipInfoBase.rfind("https://", 0), 0u);
    for (const auto *base : {&defaults.whoIsBase, &defaults.ipApiBase, &defaults.ipInfoBase})
        EXPECT_NE(base->back(), '/');

    // The second value, padded with blanks and ending in two slashes, must come back trimmed and
    // without the slashes. The third, only blanks, keeps its default.
    const std::map<std::string, std::string> env = {
        {"PARVEL_GEOIP1_URL", "http://127.0.0.1:1234"},
        {"PARVEL_GEOIP2_URL", "  http://proxy.local:8080/geo//  "},
        {"PARVEL_GEOIP3_URL", "   "},
    };
    // geoServicesFrom reads variables through the function it is given. Here that function answers
    // from the map, and nullopt for any absent name.
    const GeoServices services = geoServicesFrom([&env](const char *name) -> std::optional<std::string> {
        const auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    });
    EXPECT_EQ(services.whoIsBase, "http://127.0.0.1:1234");
    EXPECT_EQ(services.ipApiBase, "http://proxy.local:8080/geo");
    EXPECT_EQ(services.ipInfoBase, defaults.ipInfoBase);

    // With no variable set, all three bases equal the defaults.
    const GeoServices unset = geoServicesFrom([](const char *) { return std::optional<std::string>(); });
    EXPECT_EQ(unset.whoIsBase, defaults.whoIsBase);
    EXPECT_EQ(unset.ipApiBase, defaults.ipApiBase);
    EXPECT_EQ(unset.ipInfoBase, defaults.ipInfoBase);
}

// Servers that misbehave, each met by each of the three services. Every pair has a server of its
// own and all run at once, so the slow cases cost one time limit together.
TEST(GeoServiceFaults, MisbehavingServersFailWithinTheTimeLimit) {
    // Size of the oversized answers. The chunked provider ends its stream once the offset reaches
    // it.
    constexpr std::size_t kHundredMB = 100'000'000;
    struct Service {
        const char *name;
        ServiceFn fn;
        std::string validBody; // what a healthy server answers
    };
    // Each lookup is paired with a body it would accept. The byte-by-byte fault sends that body,
    // so its failure comes from time, not content.
    const Service services[] = {
        {"first", geolocateIPWhoIs,
         R"({"success":true,"country":"Norway","latitude":59.9,"longitude":10.7})"},
        {"second", geolocateIPAPI, R"({"status":"success","country":"Norway","lat":59.9,"lon":10.7})"},
        {"third", geolocateIPInfo, R"({"country":"NO","loc":"59.9,10.7"})"},
    };
    const std::string html = "<!DOCTYPE html><html><head><title>Service unavailable</title></head>"
                             "<body><h1>Try again later</h1></body></html>";
    // Builds a responder that sends 64 KiB blocks of spaces. It either announces kHundredMB as the
    // length or streams chunks with no length.
    const auto bigAnswer = [](bool announced) {
        return [announced](const httplib::Request &, httplib::Response &res) {
            const auto provider = [](std::size_t offset, httplib::DataSink &sink) {
                static const std::string block(64 * 1024, ' ');
                // offset counts the bytes already produced. Past kHundredMB the stream is closed
                // with done(). Otherwise a false return from write ends the provider.
                if (offset >= kHundredMB) {
                    sink.done();
                    return true;
                }
                return sink.write(block.data(), block.size());
            };
            if (announced)
                res.set_content_provider(
                    kHundredMB, "application/json",
                    [provider](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                        return provider(offset, sink);
                    });
            else
                res.set_chunked_content_provider("application/json", provider);
        };
    };
    // One kind of server misbehaviour. setUp configures a fresh server and receives the lookup's
    // valid body for the fault that needs it.
    struct Fault {
        const char *what;
        std::function<void(MockHttpServer &, const std::string &validBody)> setUp;
    };
    const Fault faults[] = {
        {"an HTML error page",
         [&](MockHttpServer &s, const std::string &) { s.respond(503, html, "text/html"); }},
        {"an HTML page with status 200",
         [&](MockHttpServer &s, const std::string &) { s.respond(200, html, "text/html; charset=utf-8"); }},
        {"100 MB with the length announced",
         [&](MockHttpServer &s, const std::string &) { s.setResponder(bigAnswer(true)); }},
        {"100 MB streamed",
         [&](MockHttpServer &s, const std::string &) { s.setResponder(bigAnswer(false)); }},
        {"a valid answer byte by byte, slower than the limit",
         [](MockHttpServer &s, const std::string &body) {
             // At 100 ms a byte, even the shortest valid body, the third one with 34 bytes, takes
             // 3.4 s to arrive.
             s.setResponder([body](const httplib::Request &, httplib::Response &res) {
                 res.set_content_provider(body.size(), "application/json",
                                          [body](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                              std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                              return sink.write(body.data() + offset, 1);
                                          });
             });
         }},
        {"a redirect loop",
         [](MockHttpServer &s, const std::string &) {
             // Every request is redirected to /again, which redirects again. The outcome check
             // allows at most 11 requests: one plus ten redirects.
             s.setResponder(
                 [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/again", 302); });
         }},
        {"accepts and never answers", [](MockHttpServer &s, const std::string &) { s.hang(); }},
    };

    // Each task reports its outcome instead of asserting inside itself. The checks run in the loop
    // below, under a trace naming the run.
    struct Outcome {
        bool resolved;
        std::chrono::milliseconds took;
        std::size_t requests;
    };
    // 7 faults times 3 lookups make 21 runs. std::launch::async starts each on its own thread at
    // once, so the slow runs overlap.
    std::vector<std::pair<std::string, std::future<Outcome>>> runs;
    for (const auto &fault : faults)
        for (const auto &service : services)
            runs.emplace_back(
                std::string(fault.what) + ", " + service.name + " service",
                std::async(std::launch::async, [&fault, &service] {
                    // Each run builds its own server, which is torn down when the run finishes.
                    MockHttpServer server;
                    fault.setUp(server, service.validBody);
                    const auto start = std::chrono::steady_clock::now();
                    const bool resolved =
                        service.fn("203.0.113.7", server.url(), Clock{}, kServiceTimeout).has_value();
                    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start);
                    return Outcome{resolved, took, server.requestCount()};
                }));
    for (auto &[what, run] : runs) {
        SCOPED_TRACE(what);
        // get blocks until that run ends. Since all runs started together, the total wait is close
        // to that of the slowest one.
        const Outcome outcome = run.get();
        EXPECT_FALSE(outcome.resolved);
        // Whatever the server does, including 100 MB bodies and a connection that never answers,
        // the lookup must give up within its timeout plus 1.5 s.
        EXPECT_LT(outcome.took, kServiceTimeout + std::chrono::milliseconds(1500));
        // At least one request means the server was reached, so the failure did not come from
        // connecting.
        EXPECT_GE(outcome.requests, 1u);
        EXPECT_LE(outcome.requests, 11u) << "one request and at most ten redirects";
    }

    // The same slow trickle within the limit is an answer like any other.
    MockHttpServer patient;
    // 68 bytes at 5 ms each take about 340 ms, and the lookup must still succeed. A slow server is
    // therefore not refused unless it exceeds the limit.
    const std::string body = services[0].validBody;
    patient.setResponder([body](const httplib::Request &, httplib::Response &res) {
        res.set_content_provider(body.size(), "application/json",
                                 [body](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     return sink.write(body.data() + offset, 1);
                                 });
    });
    // Called without a timeout argument, so the default limit applies.
    const auto geo = geolocateIPWhoIs("203.0.113.7", patient.url(), Clock{});
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->Country, "Norway");
}

} // namespace
