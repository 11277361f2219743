#pragma once
// The engine clock and the elapsed-time helpers built on it; the texts that show sizes, speeds and
// remaining times to the user.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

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

// The translate function of the interface language table. It returns its argument until the table
// installs its own; an empty function restores that.
using TTranslateFunc = std::function<std::string(const std::string&)>;
void SetTranslateFunc(TTranslateFunc AFunc);
std::string Translate(const std::string& AText);

// The formatters below write numbers with the decimal and thousands separators of the C++ global locale
// and pass their unit words through Translate.

// "1023 Байт", "2 КБ", "15 МБ", "1.50 ГБ", "2.00 ТБ": whole KB and MB, two decimals from GB on.
std::string FormatSize(uint64_t ABytes);
// "999.00 Б/с", "1.50 КБ/с", "12.30 МБ/с", "1.00 ГБ/с" (decimal units), digits grouped.
std::string FormatSpeed(float ABytesPerSecond);
// Whole days, hours, minutes or seconds of the largest unit reached ("3 дн.", "1 мин."); "∞" for 0 and
// for 7 days or more.
std::string FormatTimeLeft(uint64_t ASeconds);

}  // namespace Common
