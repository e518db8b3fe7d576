#pragma once

#include <string>

#include "service/clock.h"

namespace parvel::geo {

// One geolocation result. Internal: never written to JSON or files.
struct Geo {
    std::string Country;
    std::string Region;
    std::string City;
    std::string Org;
    double Lat = 0;
    double Lon = 0;
    MonoTime Last{}; // when the result was produced; read only by the cache's freshness test
};

} // namespace parvel::geo
