/*
 * Exercises geolocate, which answers from a cache, a table of known networks, three HTTP lookup
 * services, or a deterministic estimate. The fixture wires a GeoContext to three mock servers, a
 * monotonic clock moved by hand, and a lookup switch that counts its calls. It also supplies a
 * GeoCache keyed by the address text as given. The tests fix the order of sources: unparsable text
 * fails, private and loopback answer at once and uncached, and a fresh cache hit returns the
 * stored record. Only a miss asks the switch; when it is on, the table comes before the services,
 * and when it is off, the estimate is used.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "geo/geolocate.h"
#include "support/mock_http.h"

using namespace parvel;
using namespace parvel::geo;
using namespace std::chrono_literals;
using parvel::test::MockHttpServer;

namespace {

// Canned bodies in each service's own format, each naming a different city so a result shows which
// service answered.
const std::string kWhoIsOslo =
    R"({"success":true,"country":"Norway","region":"Oslo","city":"Oslo","latitude":59.91,"longitude":10.75,
        "connection":{"org":"First AS"}})";
const std::string kIPAPIBergen =
    R"({"status":"success","country":"Norway","regionName":"Vestland","city":"Bergen","org":"Second AS",
        "lat":60.39,"lon":5.32})";
const std::string kIPInfoTromso =
    R"({"country":"NO","region":"Troms","city":"Tromso","org":"AS3 Third","loc":"69.65,18.96"})";

// Three mock services, a controllable monotonic clock and a switch that counts how often it is asked.
class GeoResolve : public ::testing::Test {
protected:
    // Services are listed in the order they are tried. By default every one answers with success.
    GeoResolve() {
        ctx.clock.mono = [this] { return now; };
        ctx.lookupEnabled = [this] {
            ++switchAsked;
            return lookupOn;
        };
        ctx.services = {whoIs.url(), ipApi.url(), ipInfo.url()};
        whoIs.respond(200, kWhoIsOslo);
        ipApi.respond(200, kIPAPIBergen);
        ipInfo.respond(200, kIPInfoTromso);
    }

    std::size_t requests() const {
        return whoIs.requestCount() + ipApi.requestCount() + ipInfo.requestCount();
    }
    void clearRequests() {
        whoIs.clearRequests();
        ipApi.clearRequests();
        ipInfo.clearRequests();
    }

    MockHttpServer whoIs, ipApi, ipInfo;
    // The clock geolocate reads; tests advance it to age cache entries.
    MonoTime now = MonoTime{} + 1000h;
    bool lookupOn = true;
    // Counts lookupEnabled calls, which shows which paths consult the switch.
    int switchAsked = 0;
    GeoContext ctx;
    tracking::GeoCache cache;
};

// Invalid text returns nothing before the switch, the cache or any service is touched, whichever
// way the switch is set.
TEST_F(GeoResolve, EmptyOrUnparsableTextIsNotFoundAndNotCached) {
    for (bool on : {true, false}) {
        lookupOn = on;
        for (const char *text : {"", "not-an-ip", "example.org", "1.2.3.04", "fe80::1%eth0", "10.0.0.0/8",
                                 " 8.8.8.8", "[2606:4700::1111]"})
            EXPECT_FALSE(geolocate(text, cache, ctx)) << text;
    }
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(switchAsked, 0);
}

// The private answer is a fixed record built anew on every call, so Last follows the clock.
// Nothing is stored.
TEST_F(GeoResolve, PrivateAndLoopbackAnsweredAtOnceAndNeverCached) {
    for (bool on : {true, false}) {
        lookupOn = on;
        for (const char *text : {"192.168.1.20", "10.0.0.5", "127.0.0.1", "fd00::1", "::1", "172.16.0.1",
                                 "::ffff:192.168.0.1", "::ffff:127.0.0.1"}) {
            // Two rounds per address show that the second call is not served from a cache.
            for (int round = 0; round < 2; ++round) {
                now += 1s;
                const auto geo = geolocate(text, cache, ctx);
                ASSERT_TRUE(geo) << text;
                EXPECT_EQ(geo->Country, "Local/private");
                EXPECT_EQ(geo->Region, "");
                EXPECT_EQ(geo->City, "");
                EXPECT_EQ(geo->Org, "Private network");
                EXPECT_EQ(geo->Lat, 66.3128);
                EXPECT_EQ(geo->Lon, 14.142);
                EXPECT_EQ(geo->Last, now) << "a fresh answer each time";
            }
        }
    }
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(switchAsked, 0);
}

TEST_F(GeoResolve, LinkLocalIsNeitherPrivateNorLoopback) {
    const auto geo = geolocate("169.254.10.10", cache, ctx);
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->City, "Oslo");
    EXPECT_EQ(whoIs.requestCount(), 1u);
    EXPECT_EQ(cache.count("169.254.10.10"), 1u);
}

TEST_F(GeoResolve, KnownNetworkAnswersWithoutRequestsAndIsCached) {
    const auto first = geolocate("8.8.8.8", cache, ctx);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Country, "United States");
    EXPECT_EQ(first->Org, "Google DNS \xC2\xB7 local network hint");
    EXPECT_EQ(first->Lat, 37.3861);
    EXPECT_EQ(first->Lon, -122.0839);
    EXPECT_EQ(first->Last, now);
    EXPECT_EQ(requests(), 0u);
    ASSERT_EQ(cache.count("8.8.8.8"), 1u);

    const MonoTime produced = now;
    // Twenty-three hours on, the entry is still fresh, so the stored record comes back with its
    // original Last.
    now += 23h;
    const auto second = geolocate("8.8.8.8", cache, ctx);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Last, produced) << "the cached record, not a new one";
    EXPECT_EQ(second->Org, first->Org);
    EXPECT_EQ(switchAsked, 1) << "a cache hit does not ask the switch";
}

TEST(GeoKnownNetwork, TableRowsInOrder) {
    EXPECT_EQ(kKnownNetworkSuffix.size(), 22u);
    EXPECT_EQ(kKnownNetworkSuffix.substr(0, 3), "\x20\xC2\xB7");
    const struct {
        const char *address;
        const char *country; // nullptr: not found
        const char *org;
        double lat, lon;
    } cases[] = {
        {"8.8.4.4", "United States", "Google DNS", 37.3861, -122.0839},
        {"8.8.8.255", "United States", "Google DNS", 37.3861, -122.0839},
        {"::ffff:1.1.1.1", "Australia", "Cloudflare/APNIC DNS", -33.8688, 151.2093},
        {"1.1.1.1", "Australia", "Cloudflare/APNIC DNS", -33.8688, 151.2093},
        {"104.16.0.1", "United States", "Cloudflare anycast network", 37.7749, -122.4194},
        {"104.31.255.255", "United States", "Cloudflare anycast network", 37.7749, -122.4194},
        {"172.71.255.255", "United States", "Cloudflare anycast network", 37.7749, -122.4194},
        {"162.159.0.1", "United States", "Cloudflare anycast network", 37.7749, -122.4194},
        {"188.114.111.1", "United States", "Cloudflare anycast network", 37.7749, -122.4194},
        {"2606:4700::1111", nullptr, nullptr, 0, 0},
        {"::1.1.1.1", nullptr, nullptr, 0, 0},
        {"1.1.2.1", nullptr, nullptr, 0, 0},
        {"8.8.9.8", nullptr, nullptr, 0, 0},
        {"104.32.0.0", nullptr, nullptr, 0, 0},
        {"172.72.0.0", nullptr, nullptr, 0, 0},
        {"188.114.112.0", nullptr, nullptr, 0, 0},
        {"9.9.9.9", nullptr, nullptr, 0, 0},
        {"garbage", nullptr, nullptr, 0, 0},
    };
    Clock clock;
    const MonoTime at = MonoTime{} + 7h;
    clock.mono = [at] { return at; };
    // Called directly with its own clock, so Last equals the fixed instant.
    for (const auto &c : cases) {
        const auto geo = geolocateKnownNetwork(c.address, clock);
        ASSERT_EQ(geo.has_value(), c.country != nullptr) << c.address;
        if (!geo)
            continue;
        EXPECT_EQ(geo->Country, c.country) << c.address;
        EXPECT_EQ(geo->Org, std::string(c.org) + " \xC2\xB7 local network hint") << c.address;
        EXPECT_EQ(geo->Region, "");
        EXPECT_EQ(geo->City, "");
        EXPECT_EQ(geo->Lat, c.lat) << c.address;
        EXPECT_EQ(geo->Lon, c.lon) << c.address;
        EXPECT_EQ(geo->Last, at);
    }
}

// A service's answer is passed over when it reports failure, is not JSON, or is malformed, and the
// next service is asked. A 0,0 position from the first service is also passed over. The third
// service's 0,0 answer is kept, with GeoIP as country since its own is empty. When all three fail,
// the failure estimate is used.
TEST_F(GeoResolve, ServicesAskedInOrderUntilOneSucceeds) {
    const struct {
        const char *what;
        std::string whoIsBody, ipApiBody, ipInfoBody;
        std::size_t whoIsCalls, ipApiCalls, ipInfoCalls;
        const char *country, *city, *org;
        double lat, lon;
    } cases[] = {
        {"first answers", kWhoIsOslo, kIPAPIBergen, kIPInfoTromso, 1, 0, 0, "Norway", "Oslo", "First AS",
         59.91, 10.75},
        {"first at 0,0", R"({"success":true,"latitude":0,"longitude":0})", kIPAPIBergen, kIPInfoTromso, 1, 1,
         0, "Norway", "Bergen", "Second AS", 60.39, 5.32},
        {"third at 0,0", "not json", R"({"status":"fail"})", R"({"country":"","loc":"0,0"})", 1, 1, 1,
         "GeoIP", "", "", 0, 0},
        {"all fail", R"({"success":false})", R"({"status":"fail"})", R"({"loc":"1,2,3"})", 1, 1, 1,
         "Estimated", "", "GeoIP lookup failed - estimated", 23.36, -102.48},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts with an empty cache and zeroed request counts, so the calls are counted
        // per row.
        cache.clear();
        clearRequests();
        whoIs.respond(200, c.whoIsBody);
        ipApi.respond(200, c.ipApiBody);
        ipInfo.respond(200, c.ipInfoBody);
        now += 1min;

        const auto geo = geolocate("203.0.113.7", cache, ctx);
        ASSERT_TRUE(geo);
        EXPECT_EQ(whoIs.requestCount(), c.whoIsCalls);
        EXPECT_EQ(ipApi.requestCount(), c.ipApiCalls);
        EXPECT_EQ(ipInfo.requestCount(), c.ipInfoCalls);
        EXPECT_EQ(geo->Country, c.country);
        EXPECT_EQ(geo->City, c.city);
        EXPECT_EQ(geo->Org, c.org);
        EXPECT_EQ(geo->Lat, c.lat);
        EXPECT_EQ(geo->Lon, c.lon);
        EXPECT_EQ(geo->Last, now);

        // Whatever the source, the result is cached and the next call asks nobody.
        ASSERT_EQ(cache.count("203.0.113.7"), 1u);
        EXPECT_EQ(cache.at("203.0.113.7").Org, c.org);
        const std::size_t before = requests();
        now += 1h;
        const auto again = geolocate("203.0.113.7", cache, ctx);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->Org, c.org);
        EXPECT_EQ(requests(), before);
    }
}

// A refused connection counts as a failure just like a bad body, and the resulting estimate is
// still cached.
TEST_F(GeoResolve, UnreachableServicesGiveTheEstimate) {
    test::RefusingLoopbackPort refused;
    ctx.services = {refused.url(), refused.url(), refused.url()};
    const auto geo = geolocate("2606:4700::1111", cache, ctx);
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->Country, "Estimated");
    EXPECT_EQ(geo->Org, "GeoIP lookup failed - estimated");
    EXPECT_EQ(cache.count("2606:4700::1111"), 1u);
}

TEST_F(GeoResolve, SwitchOffMakesNoRequestAndSkipsTheTable) {
    lookupOn = false;
    const struct {
        const char *address;
        double lat, lon;
    } cases[] = {
        {"203.0.113.7", 23.36, -102.48},
        // 40.09 + -48.0 in double is not the double nearest to -7.91
        {"8.8.8.8", -7.909999999999997, -83.72},
    };
    for (const auto &c : cases) {
        const auto geo = geolocate(c.address, cache, ctx);
        ASSERT_TRUE(geo) << c.address;
        EXPECT_EQ(geo->Country, "Estimated");
        EXPECT_EQ(geo->Region, "");
        EXPECT_EQ(geo->City, "");
        EXPECT_EQ(geo->Org, "GeoIP disabled by setting - estimated");
        EXPECT_EQ(geo->Lat, c.lat) << c.address;
        EXPECT_EQ(geo->Lon, c.lon) << c.address;
        EXPECT_EQ(geo->Last, now);
        EXPECT_EQ(cache.count(c.address), 1u);
    }
    EXPECT_NE(cache.at("8.8.8.8").Lat, -7.91);
    EXPECT_EQ(requests(), 0u);
    // The switch is asked once per miss: two addresses, two asks.
    EXPECT_EQ(switchAsked, 2);

    // The cache is keyed by the text as given: another spelling of an address is another entry.
    ASSERT_TRUE(geolocate("::FFFF:8.8.8.8", cache, ctx));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(requests(), 0u);
}

// An entry is fresh while less than 24 hours have passed since Last. At 24h minus 1ns the old
// record stands; at exactly 24h the services are asked again and the entry is overwritten.
TEST_F(GeoResolve, EntriesStayFreshForJustUnderADay) {
    const auto first = geolocate("203.0.113.7", cache, ctx);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->City, "Oslo");
    const MonoTime produced = now;

    whoIs.respond(
        200, R"({"success":true,"country":"Sweden","city":"Kiruna","latitude":67.85,"longitude":20.22})");
    now = produced + 24h - 1ns;
    EXPECT_EQ(geolocate("203.0.113.7", cache, ctx)->City, "Oslo");
    EXPECT_EQ(whoIs.requestCount(), 1u);

    now = produced + 24h;
    const auto renewed = geolocate("203.0.113.7", cache, ctx);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->City, "Kiruna");
    EXPECT_EQ(renewed->Last, now);
    EXPECT_EQ(whoIs.requestCount(), 2u);
    EXPECT_EQ(cache.at("203.0.113.7").City, "Kiruna") << "the stale entry is replaced";
    EXPECT_EQ(cache.at("203.0.113.7").Last, now);
}

// An estimate made with the switch off is cached like any answer, and it outlasts the switch
// turning on until 24 hours pass. The switch is asked twice, because only the first and third
// calls miss.
TEST_F(GeoResolve, CachedEstimateHoldsUntilStaleEvenAfterTheSwitchTurnsOn) {
    lookupOn = false;
    ASSERT_EQ(geolocate("203.0.113.7", cache, ctx)->Org, "GeoIP disabled by setting - estimated");

    lookupOn = true;
    now += 12h;
    EXPECT_EQ(geolocate("203.0.113.7", cache, ctx)->Org, "GeoIP disabled by setting - estimated");
    EXPECT_EQ(requests(), 0u);

    now += 12h;
    EXPECT_EQ(geolocate("203.0.113.7", cache, ctx)->Org, "First AS");
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(switchAsked, 2);
}

// A null lookupEnabled is treated as off, giving the disabled estimate with no requests.
TEST_F(GeoResolve, EmptySwitchFunctionCountsAsOff) {
    ctx.lookupEnabled = nullptr;
    const auto geo = geolocate("203.0.113.7", cache, ctx);
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->Org, "GeoIP disabled by setting - estimated");
    EXPECT_EQ(requests(), 0u);
}

// Sets environment variables for the life of the object and restores the old values after.
class ScopedEnv {
public:
    // Saves the old value, or its absence, before overwriting. A name set twice is saved twice.
    void set(const char *name, const std::string &value) {
        const char *old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        ::setenv(name, value.c_str(), 1);
    }
    // Restores in reverse order, so a name set twice ends with the value it had before the first
    // set.
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first, it->second->c_str(), 1);
            else
                ::unsetenv(it->first);
        }
    }

private:
    std::vector<std::pair<const char *, std::optional<std::string>>> saved_;
};

// A default-constructed GeoContext takes the three service URLs and the switch from the
// environment. A trailing slash on a URL still works.
TEST(GeoContextDefaults, ReadSwitchAndServicesFromEnvironment) {
    MockHttpServer whoIs, ipApi, ipInfo;
    whoIs.respond(200, R"({"success":false})");
    ipApi.respond(200, R"({"status":"fail"})");
    ipInfo.respond(200, kIPInfoTromso);
    ScopedEnv env;
    env.set("PARVEL_GEOIP1_URL", whoIs.url());
    env.set("PARVEL_GEOIP2_URL", ipApi.url() + "/");
    env.set("PARVEL_GEOIP3_URL", ipInfo.url());
    env.set("PARVEL_GEOLOOKUP", "1");

    const GeoContext ctx;
    tracking::GeoCache cache;
    const auto geo = geolocate("203.0.113.7", cache, ctx);
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->City, "Tromso");
    EXPECT_EQ(whoIs.requestCount(), 1u);
    EXPECT_EQ(ipApi.requestCount(), 1u);
    EXPECT_EQ(ipInfo.requestCount(), 1u);

    // The switch is read afresh on every cache miss.
    env.set("PARVEL_GEOLOOKUP", " Off ");
    // " Off " with spaces and mixed case counts as off. A new address forces a miss, so the switch
    // is read again.
    const auto off = geolocate("203.0.113.8", cache, ctx);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->Org, "GeoIP disabled by setting - estimated");
    EXPECT_EQ(whoIs.requestCount() + ipApi.requestCount() + ipInfo.requestCount(), 3u);
}

TEST(GeoEstimate, FnvHashAndPosition) {
    // Published FNV-1a test vectors, then the addresses whose positions the page relies on.
    EXPECT_EQ(fnv1a32(""), 0x811C9DC5u);
    EXPECT_EQ(fnv1a32("a"), 0xE40C292Cu);
    EXPECT_EQ(fnv1a32("foobar"), 0xBF9CF968u);
    EXPECT_EQ(fnv1a32("203.0.113.7"), 2412736736u);
    EXPECT_EQ(fnv1a32("8.8.8.8"), 672416809u);
    EXPECT_EQ(fnv1a32("\xFF\x80"), 0xEE1EEA4Au) << "bytes are hashed unsigned";

    Clock clock;
    const MonoTime at = MonoTime{} + 3h;
    clock.mono = [at] { return at; };
    const Geo geo = deterministicGeo("8.8.8.8", "some reason", clock);
    EXPECT_EQ(geo.Country, "Estimated");
    EXPECT_EQ(geo.Region, "");
    EXPECT_EQ(geo.City, "");
    EXPECT_EQ(geo.Org, "some reason");
    EXPECT_EQ(geo.Lat, -7.909999999999997);
    EXPECT_EQ(geo.Lon, -83.72);
    EXPECT_EQ(geo.Last, at);
}

// Takes the full 2.6 s time limit, so it lives outside the quick Geo* filter.
TEST(SlowGeoServices, HangingServiceTimesOutAndTheNextIsAsked) {
    MockHttpServer hanging, ipApi, ipInfo;
    // The first service accepts the request but never answers, so geolocate waits out the
    // per-service limit before asking the second.
    hanging.hang();
    ipApi.respond(200, kIPAPIBergen);
    ipInfo.respond(200, kIPInfoTromso);
    GeoContext ctx;
    ctx.lookupEnabled = [] { return true; };
    ctx.services = {hanging.url(), ipApi.url(), ipInfo.url()};
    tracking::GeoCache cache;

    const auto start = std::chrono::steady_clock::now();
    const auto geo = geolocate("203.0.113.7", cache, ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->City, "Bergen");
    EXPECT_EQ(hanging.requestCount(), 1u);
    EXPECT_EQ(ipApi.requestCount(), 1u);
    EXPECT_EQ(ipInfo.requestCount(), 0u);
    // At least 2.5 s shows the wait was the time limit and not an early failure. Under 5 s shows
    // only one service ran out of time.
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 5s);
    RecordProperty("resolution_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

} // namespace
