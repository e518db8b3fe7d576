#pragma once

// Time comes in through this record so that tests can control it.

#include <chrono>
#include <functional>

namespace parvel {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// One reading of both clocks: wall time for texts, monotonic time for intervals.
struct SampleTime {
    WallTime wall;
    MonoTime mono;
};

struct Clock {
    std::function<WallTime()> wall = [] { return std::chrono::system_clock::now(); };
    std::function<MonoTime()> mono = [] { return std::chrono::steady_clock::now(); };

    SampleTime now() const { return {wall(), mono()}; }
};

} // namespace parvel
