// The three GeoIP services' response bodies, read as the resolver reads them.

#include <cmath>

#include "fuzz_support.h"
#include "geo/geolocate.h"

using namespace parvel;
using namespace parvel::geo;

namespace {

const MonoTime kAt = MonoTime{} + std::chrono::hours(7);

// A result the collector can use: a position it can encode and draw, texts the snapshot
// carries unchanged, and the time of the answer.
void checkResult(const Geo &geo) {
    FUZZ_CHECK(std::isfinite(geo.Lat) && std::isfinite(geo.Lon));
    FUZZ_CHECK(geo.Last == kAt);
    for (const std::string *text : {&geo.Country, &geo.Region, &geo.City, &geo.Org})
        FUZZ_CHECK(fuzz::validUTF8(*text));
    Conn c;
    c.Country = geo.Country;
    c.Org = geo.Org;
    c.Lat = geo.Lat;
    c.Lon = geo.Lon;
    const std::vector<Conn> one{c};
    const auto text = service::connectionsJson(&one);
    FUZZ_CHECK(text.has_value());
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    FUZZ_CHECK(!doc.is_discarded() && doc.size() == 1);
    FUZZ_CHECK(doc[0].at("country") == geo.Country && doc[0].at("org") == geo.Org);
    FUZZ_CHECK(doc[0].at("lat").get<double>() == geo.Lat && doc[0].at("lon").get<double>() == geo.Lon);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string body(fuzz::asText(data, size));
    Clock clock;
    clock.mono = [] { return kAt; };

    if (const auto whoIs = geoFromWhoIsAnswer(body, clock)) {
        checkResult(*whoIs);
        FUZZ_CHECK(whoIs->Lat != 0 || whoIs->Lon != 0);
    }
    if (const auto ipApi = geoFromIPAPIAnswer(body, clock)) {
        checkResult(*ipApi);
        FUZZ_CHECK(ipApi->Lat != 0 || ipApi->Lon != 0);
    }
    if (const auto ipInfo = geoFromIPInfoAnswer(body, clock)) {
        checkResult(*ipInfo);
        FUZZ_CHECK(!ipInfo->Country.empty());
    }
    // Only a JSON object can be an answer: a body whose first value is anything else fails all three.
    const auto first = nlohmann::json::parse(body, nullptr, false, false);
    if (!first.is_discarded() && !first.is_object())
        FUZZ_CHECK(!geoFromWhoIsAnswer(body, clock) && !geoFromIPAPIAnswer(body, clock) &&
                   !geoFromIPInfoAnswer(body, clock));
    return 0;
}
