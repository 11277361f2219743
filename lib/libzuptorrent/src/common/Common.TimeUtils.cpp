/*
 * Holds the engine clock helpers, a process-wide translate hook and the formatters for sizes,
 * speeds and remaining times. Each formatter scans a static unit table from top to bottom and
 * takes the first unit that fits. It scales the value into text through FormatNumber
 * (std::to_string for times) and appends the translated unit word through WithUnit. FormatNumber
 * reads the separators from the global locale on every call, so a locale change shows in the next
 * text.
 */
#include "Common.TimeUtils.h"

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <locale>
#include <mutex>

namespace Common {

namespace {

std::mutex GTranslateLock;
TTranslateFunc GTranslate;  // guarded by GTranslateLock; empty: texts stay as they are

// The integer digits with the locale's thousands separator placed by its grouping.
std::string GroupDigits(const std::string& ADigits, const std::numpunct<char>& APunct) {
  // Each grouping char is the size of one group, counted from the right, and the last one repeats;
  // zero, a negative value or CHAR_MAX ends grouping and leaves the remaining digits whole. With
  // groups of 3 and "1234567", "567" and then "234" are split off, each behind a separator, and
  // "1" goes in front: 1,234,567.
  const std::string grouping = APunct.grouping();
  std::string result;
  std::size_t rest = ADigits.size();
  for (std::size_t group = 0;; ++group) {
    const char size = grouping.empty() ? 0 : grouping[std::min(group, grouping.size() - 1)];
    if (size <= 0 || size == CHAR_MAX || rest <= static_cast<std::size_t>(size)) break;
    rest -= static_cast<std::size_t>(size);
    result.insert(0, ADigits, rest, static_cast<std::size_t>(size));
    result.insert(result.begin(), APunct.thousands_sep());
  }
  return result.insert(0, ADigits, 0, rest);
}

// AValue (not negative) in fixed notation with ADecimals decimals, rounded half away from zero, in the
// global locale's separators; digits grouped when AGroupDigits.
std::string FormatNumber(double AValue, int ADecimals, bool AGroupDigits) {
  // The value is rounded first and then printed with the same precision: 1.536 with 2 decimals
  // becomes round(153.6) / 100 = 1.54, printed "1.54". With 0 decimals to_chars writes no point,
  // so the whole text counts as integer digits.
  const double scale = std::pow(10.0, ADecimals);
  const double rounded = std::round(AValue * scale) / scale;
  std::array<char, 400> buffer;  // enough for the largest double in fixed notation
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), rounded, std::chars_format::fixed, ADecimals);
  // A failed conversion leaves an empty text, which yields an empty number.
  const std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
  const std::size_t point = text.find('.');
  const std::string digits = text.substr(0, point);
  const auto& punct = std::use_facet<std::numpunct<char>>(std::locale());
  std::string result = AGroupDigits ? GroupDigits(digits, punct) : digits;
  if (point != std::string::npos) result += punct.decimal_point() + text.substr(point + 1);
  return result;
}

std::string WithUnit(const std::string& ANumber, const std::string& AUnit) {
  return ANumber + " " + Translate(AUnit);
}

template <typename TUnit>
int64_t WholeUnitsBetween(TTimePoint ANow, TTimePoint AThen) {
  // The span is always taken as a positive duration, and duration_cast truncates it: points 1999
  // ms apart are 1 second apart.
  const auto span = ANow > AThen ? ANow - AThen : AThen - ANow;
  return std::chrono::duration_cast<TUnit>(span).count();
}

}  // namespace

TTimePoint Now() { return TClock::now(); }

int64_t MilliSecondsBetween(TTimePoint ANow, TTimePoint AThen) {
  return WholeUnitsBetween<std::chrono::milliseconds>(ANow, AThen);
}

int64_t SecondsBetween(TTimePoint ANow, TTimePoint AThen) {
  return WholeUnitsBetween<std::chrono::seconds>(ANow, AThen);
}

int64_t MinutesBetween(TTimePoint ANow, TTimePoint AThen) {
  return WholeUnitsBetween<std::chrono::minutes>(ANow, AThen);
}

void SetTranslateFunc(TTranslateFunc AFunc) {
  std::lock_guard lock(GTranslateLock);
  GTranslate = std::move(AFunc);
}

std::string Translate(const std::string& AText) {
  TTranslateFunc translate;
  {
    std::lock_guard lock(GTranslateLock);
    translate = GTranslate;
  }
  return translate ? translate(AText) : AText;
}

std::string FormatSize(uint64_t ABytes) {
  struct TUnit {
    uint64_t Below;
    double Divisor;
    int Decimals;
    const char* Name;
  };
  static const TUnit units[] = {
      {1ULL << 10, 1.0, 0, "Байт"},
      {1ULL << 20, 1024.0, 0, "КБ"},
      {1ULL << 30, 1048576.0, 0, "МБ"},
      {1ULL << 40, 1073741824.0, 2, "ГБ"},
  };
  // The first unit whose bound exceeds the size is used: 1536 bytes gives 1536 / 1024 = 1.5,
  // rounded with 0 decimals to "2 КБ"; 1.5 GiB gives "1.50 ГБ".
  for (const TUnit& unit : units)
    if (ABytes < unit.Below)
      return WithUnit(FormatNumber(static_cast<double>(ABytes) / unit.Divisor, unit.Decimals, false), unit.Name);
  // Sizes of 2^40 bytes and up fall through to terabytes with two decimals.
  return WithUnit(FormatNumber(static_cast<double>(ABytes) / 1099511627776.0, 2, false), "ТБ");
}

std::string FormatSpeed(float ABytesPerSecond) {
  // No speed is negative or unbounded; such a reading shows as none.
  const double speed = std::isfinite(ABytesPerSecond) && ABytesPerSecond > 0 ? ABytesPerSecond : 0.0;
  // The base-10 logarithm picks the unit: 1500 B/s has a magnitude of about 3.18 and shows as 1500
  // / 1e3 = "1.50 КБ/с". A zero speed keeps magnitude 0 and shows in bytes.
  const double magnitude = speed > 0 ? std::log10(speed) : 0.0;
  struct TUnit {
    double Magnitude;
    double Divisor;
    const char* Name;
  };
  static const TUnit units[] = {{9, 1e9, "ГБ/с"}, {6, 1e6, "МБ/с"}, {3, 1e3, "КБ/с"}};
  for (const TUnit& unit : units)
    if (magnitude >= unit.Magnitude) return WithUnit(FormatNumber(speed / unit.Divisor, 2, true), unit.Name);
  return WithUnit(FormatNumber(speed, 2, true), "Б/с");
}

std::string FormatTimeLeft(uint64_t ASeconds) {
  constexpr uint64_t minute = 60, hour = 60 * minute, day = 24 * hour;
  // Zero seconds and a week or more both mean there is no useful estimate.
  if (ASeconds == 0 || ASeconds >= 7 * day) return "∞";
  struct TUnit {
    uint64_t Seconds;
    const char* Name;
  };
  static const TUnit units[] = {{day, "дн."}, {hour, "час."}, {minute, "мин."}};
  // Only the largest unit reached is shown, truncated: 3700 seconds is 3700 / 3600 = "1 час.".
  for (const TUnit& unit : units)
    if (ASeconds >= unit.Seconds) return WithUnit(std::to_string(ASeconds / unit.Seconds), unit.Name);
  return WithUnit(std::to_string(ASeconds), "сек.");
}

}  // namespace Common
