#include <gtest/gtest.h>

#include "Common.TimeUtils.h"

using namespace std::chrono_literals;

TEST(TimeUtils, ElapsedTimesAreTruncatedWholeUnitsInEitherOrder) {
  struct TCase {
    std::chrono::milliseconds Span;
    int64_t MilliSeconds, Seconds, Minutes;
  };
  const TCase cases[] = {
      {0ms, 0, 0, 0},          {999ms, 999, 0, 0},      {1000ms, 1000, 1, 0},
      {1999ms, 1999, 1, 0},    {59999ms, 59999, 59, 0}, {60000ms, 60000, 60, 1},
      {7'260'500ms, 7'260'500, 7260, 121},
  };
  const Common::TTimePoint start = Common::Now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Span.count());
    const Common::TTimePoint later = start + c.Span;
    for (const auto& [a, b] : {std::pair{later, start}, std::pair{start, later}}) {
      EXPECT_EQ(Common::MilliSecondsBetween(a, b), c.MilliSeconds);
      EXPECT_EQ(Common::SecondsBetween(a, b), c.Seconds);
      EXPECT_EQ(Common::MinutesBetween(a, b), c.Minutes);
    }
  }
}
