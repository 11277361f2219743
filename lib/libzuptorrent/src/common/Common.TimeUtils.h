#pragma once
// The engine clock and the elapsed-time helpers built on it.

#include <chrono>
#include <cstdint>

namespace Common {

// The engine clock is monotonic: it does not move when the wall clock is changed, so due times and
// elapsed times stay right across a clock adjustment.
using TClock = std::chrono::steady_clock;
using TTimePoint = TClock::time_point;

// The current point in time on the engine clock.
TTimePoint Now();

// The time between two points, truncated to whole units; the order of the arguments does not matter.
int64_t MilliSecondsBetween(TTimePoint ANow, TTimePoint AThen);
int64_t SecondsBetween(TTimePoint ANow, TTimePoint AThen);
int64_t MinutesBetween(TTimePoint ANow, TTimePoint AThen);

}  // namespace Common
