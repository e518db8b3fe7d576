#pragma once

// Resolves a remote address text to a Geo record: private-address answer, cache, built-in
// table of well-known networks, three GeoIP web services in turn, and a deterministic estimate.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "geo/geo_record.h"
#include "geo/http_client.h"
#include "service/clock.h"
#include "service/settings.h"
#include "tracking/state.h"

namespace parvel::geo {

// Base addresses (scheme://host[:port], no trailing slash) of the three GeoIP services; the
// request path and query of each service are appended to its base.
struct GeoServices {
    std::string whoIsBase;
    std::string ipApiBase;
    std::string ipInfoBase;
};

// The built-in public services.
GeoServices defaultGeoServices();
// The defaults, each replaced by PARVEL_GEOIP1_URL, PARVEL_GEOIP2_URL or PARVEL_GEOIP3_URL when
// that variable is set and not blank. Surrounding blanks and trailing slashes are dropped.
GeoServices geoServicesFromEnvironment();
// The same with the environment read through lookupEnv, which gives nullopt for an unset name.
GeoServices geoServicesFrom(const std::function<std::optional<std::string>(const char *name)> &lookupEnv);

struct GeoContext {
    Clock clock; // Last and the cache's freshness use clock.mono
    // The GeoIP switch, asked on each cache miss; an empty function counts as switched off.
    std::function<bool()> lookupEnabled = service::geoLookupEnabled;
    GeoServices services = geoServicesFromEnvironment();
};

// A cached result is used while it is younger than this.
inline constexpr std::chrono::hours kGeoFreshFor{24};

inline constexpr std::string_view kPrivateCountry = "Local/private";
inline constexpr std::string_view kPrivateOrg = "Private network";
inline constexpr double kPrivateLat = 66.3128;
inline constexpr double kPrivateLon = 14.142;
inline constexpr std::string_view kEstimatedCountry = "Estimated";
inline constexpr std::string_view kReasonLookupFailed = "GeoIP lookup failed - estimated";
inline constexpr std::string_view kReasonLookupDisabled = "GeoIP disabled by setting - estimated";
// Appended to the organisation of a built-in table row; the second character is U+00B7.
inline constexpr std::string_view kKnownNetworkSuffix = " \xC2\xB7 local network hint";
// Country of a third-service answer that names none.
inline constexpr std::string_view kUnnamedCountry = "GeoIP";

struct KnownNetwork {
    std::string_view Network; // IPv4 CIDR text
    std::string_view Country;
    std::string_view Org;
    double Lat;
    double Lon;
};

// Searched in this order; the first row containing the address wins.
inline constexpr KnownNetwork knownNetworks[] = {
    {"104.16.0.0/12", "United States", "Cloudflare anycast network", 37.7749, -122.4194},
    {"172.64.0.0/13", "United States", "Cloudflare anycast network", 37.7749, -122.4194},
    {"162.158.0.0/15", "United States", "Cloudflare anycast network", 37.7749, -122.4194},
    {"188.114.96.0/20", "United States", "Cloudflare anycast network", 37.7749, -122.4194},
    {"8.8.8.0/24", "United States", "Google DNS", 37.3861, -122.0839},
    {"8.8.4.0/24", "United States", "Google DNS", 37.3861, -122.0839},
    {"1.1.1.0/24", "Australia", "Cloudflare/APNIC DNS", -33.8688, 151.2093},
};

// The full resolution. Empty only for an empty or unparsable address text; otherwise a result,
// at worst an estimate. Private and loopback answers are never cached; everything else is
// stored in cache under the address text exactly as given.
std::optional<Geo> geolocate(const std::string &address, tracking::GeoCache &cache, const GeoContext &ctx);

// The private-address answer, with Last = now.
Geo privateAddressGeo(const Clock &clock);

// The first knownNetworks row containing the address; IPv4 and IPv4-mapped addresses only.
std::optional<Geo> geolocateKnownNetwork(const std::string &address, const Clock &clock);

// The three GeoIP services. Each makes exactly one GET to its base address, with the address
// text inserted into the path unchanged, and gives an empty result for a transport failure, a
// body that is not JSON of the service's shape, or an answer that fails the service's success
// or position rule. The HTTP status is not looked at.
std::optional<Geo> geolocateIPWhoIs(const std::string &address, const std::string &baseUrl,
                                    const Clock &clock, std::chrono::milliseconds timeout = kServiceTimeout);
std::optional<Geo> geolocateIPAPI(const std::string &address, const std::string &baseUrl, const Clock &clock,
                                  std::chrono::milliseconds timeout = kServiceTimeout);
std::optional<Geo> geolocateIPInfo(const std::string &address, const std::string &baseUrl, const Clock &clock,
                                   std::chrono::milliseconds timeout = kServiceTimeout);

// The reading halves of the three services, free of I/O: the response body as it came, with the
// same rules as above.
std::optional<Geo> geoFromWhoIsAnswer(const std::string &body, const Clock &clock);
std::optional<Geo> geoFromIPAPIAnswer(const std::string &body, const Clock &clock);
std::optional<Geo> geoFromIPInfoAnswer(const std::string &body, const Clock &clock);

// 32-bit FNV-1a of the bytes.
std::uint32_t fnv1a32(std::string_view bytes);

// A position derived from the hash of the address text, so that an address always lands on the
// same point: latitude -48.00..47.99, longitude -170.00..169.99. Org carries the reason.
Geo deterministicGeo(const std::string &address, std::string_view reason, const Clock &clock);

} // namespace parvel::geo
