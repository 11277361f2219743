/*
 * Checks the Common time and formatting helpers. Elapsed times come out in truncated whole units,
 * whatever the order of the two points. Sizes use binary units and speeds decimal ones, each tried
 * under the classic and a decimal-comma locale. Remaining time shows in its largest whole unit,
 * and unit words pass through an installable translate function.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <locale>
#include <map>
#include <string>
#include <vector>

#include "Common.TimeUtils.h"

using namespace std::chrono_literals;

TEST(TimeUtils, ElapsedTimesAreTruncatedWholeUnitsInEitherOrder) {
  struct TCase {
    std::chrono::milliseconds Span;
    int64_t MilliSeconds, Seconds, Minutes;
  };
  // 7 260 500 ms is 7260.5 s and about 121.008 min, truncated to 7260 and 121.
  const TCase cases[] = {
      {0ms, 0, 0, 0},          {999ms, 999, 0, 0},      {1000ms, 1000, 1, 0},
      {1999ms, 1999, 1, 0},    {59999ms, 59999, 59, 0}, {60000ms, 60000, 60, 1},
      {7'260'500ms, 7'260'500, 7260, 121},
  };
  const Common::TTimePoint start = Common::Now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Span.count());
    const Common::TTimePoint later = start + c.Span;
    // Both orders give the same positive span.
    for (const auto& [a, b] : {std::pair{later, start}, std::pair{start, later}}) {
      EXPECT_EQ(Common::MilliSecondsBetween(a, b), c.MilliSeconds);
      EXPECT_EQ(Common::SecondsBetween(a, b), c.Seconds);
      EXPECT_EQ(Common::MinutesBetween(a, b), c.Minutes);
    }
  }
}

namespace {

// Decimal comma and space-separated thousands, as many locales write numbers; needs no installed locale.
class TCommaPunct : public std::numpunct<char> {
protected:
  // The decimal separator that the comma cases expect.
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return ' '; }
  // Digits grouped in threes, separated by the space above.
  std::string do_grouping() const override { return "\3"; }
};

// Makes ALocale the global locale for the life of the guard.
class TGlobalLocale {
public:
  // std::locale::global returns the previous global locale, which the destructor puts back.
  explicit TGlobalLocale(const std::locale& ALocale) : FPrevious(std::locale::global(ALocale)) {}
  ~TGlobalLocale() { std::locale::global(FPrevious); }

private:
  std::locale FPrevious;
};

// The facet is made with a reference count of 0, so the locale owns it and deletes it with the
// last copy.
std::locale CommaLocale() { return std::locale(std::locale::classic(), new TCommaPunct); }

struct TFormatCase {
  // Deferred, so the formatter runs while ExpectFormats has its locale installed, not when the
  // case list is built.
  std::function<std::string()> Format;
  std::string Classic;  // in the "C" locale
  std::string Comma;    // in the decimal-comma locale
};

void ExpectFormats(const std::vector<TFormatCase>& ACases) {
  for (const bool comma : {false, true}) {
    // Each pass installs one locale for all cases and restores the old one when the guard ends.
    const TGlobalLocale locale(comma ? CommaLocale() : std::locale::classic());
    for (const auto& c : ACases) EXPECT_EQ(c.Format(), comma ? c.Comma : c.Classic);
  }
}

}  // namespace

TEST(TimeUtils, FormatsSizesInBinaryUnits) {
  const auto size = [](uint64_t ABytes) { return [ABytes] { return Common::FormatSize(ABytes); }; };
  // Bytes and KB are whole numbers, 1536 being 1.5 KB shown as 2 and 2560 being 2.5 shown as 3; GB
  // and TB carry two decimals, and TB is the last unit, so UINT64_MAX is about 16777216 TB.
  ExpectFormats({
      {size(0), "0 Байт", "0 Байт"},
      {size(1023), "1023 Байт", "1023 Байт"},
      {size(1024), "1 КБ", "1 КБ"},
      {size(1536), "2 КБ", "2 КБ"},  // rounded
      {size(2560), "3 КБ", "3 КБ"},  // halves round up
      {size(1048575), "1024 КБ", "1024 КБ"},
      {size(1048576), "1 МБ", "1 МБ"},
      {size(1610612736), "1.50 ГБ", "1,50 ГБ"},
      {size(1099511627775), "1024.00 ГБ", "1024,00 ГБ"},
      {size(1099511627776), "1.00 ТБ", "1,00 ТБ"},
      {size(1ULL << 50), "1024.00 ТБ", "1024,00 ТБ"},  // fixed notation: no grouping
      {size(UINT64_MAX), "16777216.00 ТБ", "16777216,00 ТБ"},
  });
}

TEST(TimeUtils, FormatsSpeedsInDecimalUnitsWithGrouping) {
  const auto speed = [](float ABytes) { return [ABytes] { return Common::FormatSpeed(ABytes); }; };
  // Speeds step by 1000 and always show two decimals; the largest value shows the comma locale's
  // grouping, and negative, NaN and infinite speeds print as zero.
  ExpectFormats({
      {speed(0), "0.00 Б/с", "0,00 Б/с"},
      {speed(0.5f), "0.50 Б/с", "0,50 Б/с"},
      {speed(999), "999.00 Б/с", "999,00 Б/с"},
      {speed(1000), "1.00 КБ/с", "1,00 КБ/с"},
      {speed(1500), "1.50 КБ/с", "1,50 КБ/с"},
      {speed(2500000), "2.50 МБ/с", "2,50 МБ/с"},
      {speed(1e9f), "1.00 ГБ/с", "1,00 ГБ/с"},
      {speed(2251799813685248.0f), "2251799.81 ГБ/с", "2 251 799,81 ГБ/с"},
      {speed(-5), "0.00 Б/с", "0,00 Б/с"},
      {speed(std::numeric_limits<float>::quiet_NaN()), "0.00 Б/с", "0,00 Б/с"},
      {speed(std::numeric_limits<float>::infinity()), "0.00 Б/с", "0,00 Б/с"},
  });
}

TEST(TimeUtils, FormatsRemainingTimeInTheLargestWholeUnit) {
  constexpr uint64_t hour = 3600, day = 86400;
  // Seconds below a minute, then whole minutes, hours or days, truncated (90 s is 1 min); zero and
  // anything from seven days up show ∞.
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "∞"},
      {1, "1 сек."},
      {59, "59 сек."},
      {60, "1 мин."},
      {90, "1 мин."},
      {hour - 1, "59 мин."},
      {hour, "1 час."},
      {day - 1, "23 час."},
      {3 * day + 5 * hour, "3 дн."},
      {7 * day - 1, "6 дн."},
      {7 * day, "∞"},
      {8 * day, "∞"},
      {UINT64_MAX, "∞"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(Common::FormatTimeLeft(seconds), text) << seconds;
}

TEST(TimeUtils, UnitWordsPassThroughTheTranslateFunction) {
  struct TTranslation {
    // Installs the function for the guard's life; the destructor sets it back to null.
    explicit TTranslation(Common::TTranslateFunc AFunc) { Common::SetTranslateFunc(std::move(AFunc)); }
    ~TTranslation() { Common::SetTranslateFunc(nullptr); }
  };
  const std::map<std::string, std::string> english = {{"КБ/с", "KB/s"}, {"ГБ", "GB"}, {"мин.", "m."}};
  {
    const TTranslation translation([&](const std::string& AText) {
      const auto it = english.find(AText);
      return it == english.end() ? AText : it->second;
    });
    EXPECT_EQ(Common::FormatSpeed(1500), "1.50 KB/s");
    EXPECT_EQ(Common::FormatSize(1610612736), "1.50 GB");
    EXPECT_EQ(Common::FormatTimeLeft(90), "1 m.");
    EXPECT_EQ(Common::FormatTimeLeft(1), "1 сек.");  // not in the table: unchanged
  }
  // Once the guard is gone, the unit word is no longer translated.
  EXPECT_EQ(Common::FormatSpeed(1500), "1.50 КБ/с");
}
