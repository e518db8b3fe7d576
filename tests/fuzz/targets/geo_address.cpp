// Address texts through the resolver with outside lookups off, the built-in network table and
// the CIDR reader.

#include <cmath>

#include "fuzz_support.h"
#include "geo/geolocate.h"
#include "geo/ip_address.h"

using namespace parvel;
using namespace parvel::geo;

namespace {

const MonoTime kAt = MonoTime{} + std::chrono::hours(30);

bool samePlace(const Geo &a, const Geo &b) {
    return a.Country == b.Country && a.Region == b.Region && a.City == b.City && a.Org == b.Org &&
           a.Lat == b.Lat && a.Lon == b.Lon;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string address(fuzz::asText(data, size));
    GeoContext ctx;
    ctx.clock.mono = [] { return kAt; };
    ctx.lookupEnabled = [] { return false; };
    tracking::GeoCache cache;

    const auto parsed = parseIpAddress(address);
    const auto geo = geolocate(address, cache, ctx);
    // Not found only for what is no address literal, and nothing cached then.
    FUZZ_CHECK(geo.has_value() == parsed.has_value());
    if (!geo) {
        FUZZ_CHECK(cache.empty());
        return 0;
    }
    FUZZ_CHECK(!(isPrivateAddress(*parsed) && isLoopbackAddress(*parsed)));
    FUZZ_CHECK(std::isfinite(geo->Lat) && std::isfinite(geo->Lon) && geo->Last == kAt);
    if (isPrivateAddress(*parsed) || isLoopbackAddress(*parsed)) {
        FUZZ_CHECK(samePlace(*geo, privateAddressGeo(ctx.clock)));
        FUZZ_CHECK(cache.empty());
    } else {
        // The estimate: inside its box, cached under the text as given, the same on the next ask.
        FUZZ_CHECK(geo->Country == kEstimatedCountry && geo->Org == kReasonLookupDisabled);
        FUZZ_CHECK(geo->Lat >= -48.0 && geo->Lat <= 47.99 && geo->Lon >= -170.0 && geo->Lon <= 169.99);
        FUZZ_CHECK(cache.size() == 1 && cache.count(address) == 1);
        const auto again = geolocate(address, cache, ctx);
        FUZZ_CHECK(again && samePlace(*again, *geo));
    }

    // The table answers for IPv4 addresses only, with the first row that contains the address.
    const auto known = geolocateKnownNetwork(address, ctx.clock);
    if (!isIPv4(*parsed)) {
        FUZZ_CHECK(!known);
    } else {
        const KnownNetwork *row = nullptr;
        for (const KnownNetwork &r : knownNetworks) {
            const auto net = parseIPv4Network(r.Network);
            FUZZ_CHECK(net.has_value());
            if (networkContains(*net, *parsed)) {
                row = &r;
                break;
            }
        }
        FUZZ_CHECK(known.has_value() == (row != nullptr));
        if (known)
            FUZZ_CHECK(known->Country == row->Country && known->Lat == row->Lat && known->Lon == row->Lon &&
                       known->Org == std::string(row->Org) + std::string(kKnownNetworkSuffix));
    }

    // The same text read as a network: its base address lies inside it.
    if (const auto net = parseIPv4Network(address)) {
        FUZZ_CHECK(net->PrefixLength >= 0 && net->PrefixLength <= 32);
        IpAddress base;
        base.Bytes[10] = base.Bytes[11] = 0xff;
        for (std::size_t k = 0; k < 4; ++k)
            base.Bytes[12 + k] = net->Base[k];
        FUZZ_CHECK(networkContains(*net, base));
    }
    return 0;
}
