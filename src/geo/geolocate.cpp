/*
 * Turns an IP address into a Geo record. Private and loopback addresses get a fixed record, and
 * fresh cache entries are returned as they are. Otherwise a built-in table of known IPv4 networks
 * is tried, then three web services in turn, and a hash-derived estimated position is used when
 * all of them fail or lookups are off. Each service has a request builder that calls httpGet and a
 * parser that reads the JSON answer through member and the read helpers, rejecting any answer with
 * a wrongly typed field. Service bases come from defaults, each of which an environment variable
 * can replace.
 */
#include "geo/geolocate.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "geo/ip_address.h"

namespace parvel::geo {

namespace {

using nlohmann::json;

constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view trimBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    // A text made only of blanks gives an empty result.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string normaliseBase(std::string_view base) {
    base = trimBlanks(base);
    // Trailing slashes are stripped because the request builders add their own "/": "  base//  "
    // becomes "base".
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return std::string(base);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const auto lower = [](char ch) {
            // Only ASCII letters are folded; every other byte must match exactly.
            return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
        };
        if (lower(a[k]) != lower(b[k]))
            return false;
    }
    return true;
}

// The services' answers are read by key: an exact match first, then one that differs only in
// letter case. A missing key, or null, reads as the empty value; a value of another type makes
// the whole answer unusable.
const json *member(const json &object, std::string_view key) {
    // A null value is treated as missing, so the read helpers take their empty default for it.
    if (const auto exact = object.find(key); exact != object.end())
        return exact->is_null() ? nullptr : &*exact;
    // Among several case-insensitive matches, the first in the object's iteration order wins.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (equalsIgnoringCase(it.key(), key))
            return it->is_null() ? nullptr : &*it;
    return nullptr;
}

bool readText(const json &object, std::string_view key, std::string &out) {
    const json *value = member(object, key);
    // A missing or null key clears out and succeeds. Only a value of another type fails.
    if (!value) {
        out.clear();
        return true;
    }
    if (!value->is_string())
        return false;
    out = value->get<std::string>();
    return true;
}

bool readNumber(const json &object, std::string_view key, double &out) {
    const json *value = member(object, key);
    if (!value) {
        out = 0;
        return true;
    }
    // Integer and floating-point JSON numbers are both accepted and read as double. A number
    // written as text fails.
    if (!value->is_number())
        return false;
    out = value->get<double>();
    return true;
}

bool readBool(const json &object, std::string_view key, bool &out) {
    const json *value = member(object, key);
    if (!value) {
        out = false;
        return true;
    }
    // Only a JSON boolean counts, so 1 or "true" fails.
    if (!value->is_boolean())
        return false;
    out = value->get<bool>();
    return true;
}

// Reads the first JSON value of the body; anything after it is ignored. Only an object is a
// usable answer.
std::optional<json> decodeObject(const std::string &body) {
    try {
        std::istringstream in(body);
        json value;
        in >> value;
        // Arrays, strings, numbers and other values that are not objects are rejected. An empty
        // body or a parse error throws and gives nothing.
        if (!value.is_object())
            return std::nullopt;
        return value;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool bothZero(double lat, double lon) {
    // 0,0 means no position here. This also catches answers that lack both coordinates, since
    // readNumber gives 0 for each.
    return lat == 0 && lon == 0;
}

// A decimal text with optional sign; the whole text must be the number, and it must be finite
// because an infinite or NaN position cannot be drawn or encoded.
std::optional<double> parseCoordinate(std::string_view text) {
    // std::from_chars accepts no leading '+', so one is dropped first. The second-sign test keeps
    // "+-1" from being read as -1.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-'))
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters, out-of-range values, and the inf and nan spellings that from_chars
    // accepts are all refused. "48.85" passes, while "48.85x" and "1e999" do not.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

Geo makeGeo(std::string country, std::string region, std::string city, std::string org, double lat,
            double lon, const Clock &clock) {
    Geo geo;
    geo.Country = std::move(country);
    geo.Region = std::move(region);
    geo.City = std::move(city);
    geo.Org = std::move(org);
    geo.Lat = lat;
    geo.Lon = lon;
    // This stamp is the value that geolocate's freshness test compares.
    geo.Last = clock.mono();
    return geo;
}

} // namespace

GeoServices defaultGeoServices() {
    return {"https://ipwho.is", "http://ip-api.com", "https://ipinfo.io"};
}

GeoServices geoServicesFrom(const std::function<std::optional<std::string>(const char *name)> &lookupEnv) {
    GeoServices services = defaultGeoServices();
    const auto apply = [&lookupEnv](const char *name, std::string &base) {
        // An absent or all-blank variable keeps the default. Any other value replaces it after
        // trimming and slash stripping.
        if (const auto value = lookupEnv(name); value && !trimBlanks(*value).empty())
            base = normaliseBase(*value);
    };
    apply("PARVEL_GEOIP1_URL", services.whoIsBase);
    apply("PARVEL_GEOIP2_URL", services.ipApiBase);
    apply("PARVEL_GEOIP3_URL", services.ipInfoBase);
    return services;
}

GeoServices geoServicesFromEnvironment() {
    return geoServicesFrom([](const char *name) -> std::optional<std::string> {
        // std::getenv returns null for an unset variable, which becomes no value.
        const char *value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
}

Geo privateAddressGeo(const Clock &clock) {
    return makeGeo(std::string(kPrivateCountry), "", "", std::string(kPrivateOrg), kPrivateLat, kPrivateLon,
                   clock);
}

std::optional<Geo> geolocateKnownNetwork(const std::string &address, const Clock &clock) {
    const auto addr = parseIpAddress(address);
    // Only IPv4 addresses are checked against the table.
    if (!addr || !isIPv4(*addr))
        return std::nullopt;
    for (const KnownNetwork &row : knownNetworks) {
        // Each row's network text is parsed on every call. A row that fails to parse is skipped,
        // and the first row that contains the address wins.
        const auto net = parseIPv4Network(row.Network);
        if (net && networkContains(*net, *addr))
            return makeGeo(std::string(row.Country), "", "",
                           std::string(row.Org) + std::string(kKnownNetworkSuffix), row.Lat, row.Lon, clock);
    }
    return std::nullopt;
}

std::optional<Geo> geoFromWhoIsAnswer(const std::string &body, const Clock &clock) {
    const auto answer = decodeObject(body);
    if (!answer)
        return std::nullopt;
    bool success = false;
    std::string country, region, city, org, isp;
    double lat = 0, lon = 0;
    // A field of the wrong type rejects the whole answer. A missing success reads as false, and
    // the answer is then rejected below.
    if (!readBool(*answer, "success", success) || !readText(*answer, "country", country) ||
        !readText(*answer, "region", region) || !readText(*answer, "city", city) ||
        !readNumber(*answer, "latitude", lat) || !readNumber(*answer, "longitude", lon))
        return std::nullopt;
    // connection is optional. When it is present and not null, it must be an object whose org and
    // isp are text or missing.
    if (const json *connection = member(*answer, "connection")) {
        if (!connection->is_object() || !readText(*connection, "org", org) ||
            !readText(*connection, "isp", isp))
            return std::nullopt;
    }
    if (!success || bothZero(lat, lon))
        return std::nullopt;
    // An empty org falls back to isp.
    return makeGeo(std::move(country), std::move(region), std::move(city),
                   org.empty() ? std::move(isp) : std::move(org), lat, lon, clock);
}

std::optional<Geo> geoFromIPAPIAnswer(const std::string &body, const Clock &clock) {
    const auto answer = decodeObject(body);
    if (!answer)
        return std::nullopt;
    std::string status, country, region, city, org;
    double lat = 0, lon = 0;
    if (!readText(*answer, "status", status) || !readText(*answer, "country", country) ||
        !readText(*answer, "regionName", region) || !readText(*answer, "city", city) ||
        !readText(*answer, "org", org) || !readNumber(*answer, "lat", lat) ||
        !readNumber(*answer, "lon", lon))
        return std::nullopt;
    // status must be exactly "success". Letter case matters for this value, even though keys match
    // without regard to case.
    if (status != "success" || bothZero(lat, lon))
        return std::nullopt;
    return makeGeo(std::move(country), std::move(region), std::move(city), std::move(org), lat, lon, clock);
}

std::optional<Geo> geoFromIPInfoAnswer(const std::string &body, const Clock &clock) {
    const auto answer = decodeObject(body);
    if (!answer)
        return std::nullopt;
    std::string country, region, city, org, loc;
    if (!readText(*answer, "country", country) || !readText(*answer, "region", region) ||
        !readText(*answer, "city", city) || !readText(*answer, "org", org) || !readText(*answer, "loc", loc))
        return std::nullopt;
    // "lat,lon": exactly two parts, each a number once blanks around it are dropped.
    const std::size_t comma = loc.find(',');
    // A missing loc reads as empty and has no comma, so it fails here. "1,2,3" fails on its second
    // comma, and "48.85, 2.35" gives 48.85 and 2.35.
    if (comma == std::string::npos || loc.find(',', comma + 1) != std::string::npos)
        return std::nullopt;
    const auto lat = parseCoordinate(trimBlanks(std::string_view(loc).substr(0, comma)));
    const auto lon = parseCoordinate(trimBlanks(std::string_view(loc).substr(comma + 1)));
    if (!lat || !lon)
        return std::nullopt;
    // Unlike the other two parsers, this one makes no 0,0 test. An empty country is replaced by
    // kUnnamedCountry instead of being left empty.
    if (country.empty())
        country = kUnnamedCountry;
    return makeGeo(std::move(country), std::move(region), std::move(city), std::move(org), *lat, *lon, clock);
}

std::optional<Geo> geolocateIPWhoIs(const std::string &address, const std::string &baseUrl,
                                    const Clock &clock, std::chrono::milliseconds timeout) {
    // The address goes into the path unchanged; geolocate has already parsed it as an IP address
    // before any request. The field list asks only for what geoFromWhoIsAnswer reads.
    const auto response =
        httpGet(baseUrl + "/" + address + "?fields=success,country,region,city,latitude,longitude,connection",
                timeout);
    // Any httpGet failure gives nothing, and geolocate then moves on to the next source.
    if (!response)
        return std::nullopt;
    return geoFromWhoIsAnswer(response->Body, clock);
}

std::optional<Geo> geolocateIPAPI(const std::string &address, const std::string &baseUrl, const Clock &clock,
                                  std::chrono::milliseconds timeout) {
    const auto response =
        httpGet(baseUrl + "/json/" + address + "?fields=status,country,regionName,city,org,lat,lon", timeout);
    if (!response)
        return std::nullopt;
    return geoFromIPAPIAnswer(response->Body, clock);
}

std::optional<Geo> geolocateIPInfo(const std::string &address, const std::string &baseUrl, const Clock &clock,
                                   std::chrono::milliseconds timeout) {
    // This service is asked without a field list; geoFromIPInfoAnswer ignores any keys it does not
    // read.
    const auto response = httpGet(baseUrl + "/" + address + "/json", timeout);
    if (!response)
        return std::nullopt;
    return geoFromIPInfoAnswer(response->Body, clock);
}

std::uint32_t fnv1a32(std::string_view bytes) {
    // Each byte is XORed in and then multiplied by the 32-bit FNV prime, as FNV-1a does, so the
    // same address always gives the same hash.
    std::uint32_t hash = 2166136261u;
    for (char ch : bytes) {
        hash ^= static_cast<unsigned char>(ch);
        hash *= 16777619u;
    }
    return hash;
}

Geo deterministicGeo(const std::string &address, std::string_view reason, const Clock &clock) {
    const std::uint32_t hash = fnv1a32(address);
    // Divide first, then add, each in double: these values reach the snapshot unchanged and
    // the page places estimated points by the same arithmetic.
    const double lat = static_cast<double>(hash % 9600) / 100.0 + -48.0;
    // The hash shifted right by 8 bits, taken modulo 34000, gives longitudes from -170.00 to
    // 169.99.
    const double lon = static_cast<double>((hash >> 8) % 34000) / 100.0 + -170.0;
    return makeGeo(std::string(kEstimatedCountry), "", "", std::string(reason), lat, lon, clock);
}

std::optional<Geo> geolocate(const std::string &address, tracking::GeoCache &cache, const GeoContext &ctx) {
    // An empty or unparsable address gives nothing and is never cached.
    if (address.empty())
        return std::nullopt;
    const auto addr = parseIpAddress(address);
    if (!addr)
        return std::nullopt;
    // Private and loopback addresses get their fixed record without reading or filling the cache.
    if (isPrivateAddress(*addr) || isLoopbackAddress(*addr))
        return privateAddressGeo(ctx.clock);

    // An entry younger than kGeoFreshFor is returned as it is. An older one is looked up again and
    // overwritten below.
    if (const auto cached = cache.find(address);
        cached != cache.end() && ctx.clock.mono() - cached->second.Last < kGeoFreshFor)
        return cached->second;

    Geo result;
    // lookupEnabled is a callable that is tested for emptiness before it is called. An empty one
    // counts as disabled.
    if (ctx.lookupEnabled && ctx.lookupEnabled()) {
        // The known-network table is tried first, then each service in turn with its default
        // timeout. The first answer wins.
        auto found = geolocateKnownNetwork(address, ctx.clock);
        if (!found)
            found = geolocateIPWhoIs(address, ctx.services.whoIsBase, ctx.clock);
        if (!found)
            found = geolocateIPAPI(address, ctx.services.ipApiBase, ctx.clock);
        if (!found)
            found = geolocateIPInfo(address, ctx.services.ipInfoBase, ctx.clock);
        result = found ? std::move(*found) : deterministicGeo(address, kReasonLookupFailed, ctx.clock);
    } else {
        result = deterministicGeo(address, kReasonLookupDisabled, ctx.clock);
    }
    // Estimated results are cached as well, so a failed lookup is not retried until its entry
    // grows stale.
    cache[address] = result;
    return result;
}

} // namespace parvel::geo
