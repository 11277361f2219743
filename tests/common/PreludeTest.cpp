/*
 * Checks the list helpers of TPrelude on small int vectors. They walk items front to back, and
 * FindIndex reports the first match. GroupBy and NubBy take their equality from a caller's
 * function. Any helper given an empty std::function or a null function pointer throws
 * EAssertionFailed, even on an empty list.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Basic.Exceptions.h"
#include "Common.Prelude.h"

using Common::TPrelude;
using TInts = std::vector<int>;

namespace {

// An equality predicate for GroupBy.
const auto Equal = [](int A, int B) { return A == B; };
// A three-way comparer in which zero stands for equal, as NubBy reads it here.
const auto Compare = [](int A, int B) { return A - B; };

}  // namespace

TEST(Prelude, WalksFoldsFiltersAndMapsInOrder) {
  const TInts items = {3, 1, 4, 1, 5};
  std::string seen;
  TPrelude::ForeachL(items, [&](int AItem) { seen += std::to_string(AItem); });
  EXPECT_EQ(seen, "31415");
  // A non-commutative fold shows the direction.
  EXPECT_EQ(TPrelude::FoldL(items, std::string(">"), [](std::string A, int B) { return A + std::to_string(B); }),
            ">31415");
  // An empty list returns the seed unchanged.
  EXPECT_EQ(TPrelude::FoldL(TInts{}, 7, std::plus<int>()), 7);
  // Filter keeps the survivors in their order, duplicates included.
  EXPECT_EQ(TPrelude::Filter(items, [](int A) { return A % 2 == 1; }), (TInts{3, 1, 1, 5}));
  EXPECT_EQ(TPrelude::Map(items, [](int A) { return std::to_string(A * 2); }),
            (std::vector<std::string>{"6", "2", "8", "2", "10"}));
}

TEST(Prelude, FindIndexGivesTheFirstMatchOrMinusOne) {
  const TInts items = {3, 1, 4, 1, 5};
  // Two items are 1; the first, at index 1, is the one reported.
  EXPECT_EQ(TPrelude::FindIndex(items, [](int A) { return A == 1; }), 1);
  EXPECT_EQ(TPrelude::FindIndex(items, [](int A) { return A > 9; }), -1);
  EXPECT_EQ(TPrelude::FindIndex(TInts{}, [](int) { return true; }), -1);
}

TEST(Prelude, GroupByComparesWithTheFirstItemOfTheLastGroup) {
  // Equal only joins neighbours, so the last 1 starts a group of its own after the 2.
  EXPECT_EQ(TPrelude::GroupBy(TInts{1, 1, 2, 1}, Equal), (std::vector<TInts>{{1, 1}, {2}, {1}}));
  // 1, 2 and 3 lie within 2 of the group's first item 1; 4 does not, though it is within 2 of 3.
  EXPECT_EQ(TPrelude::GroupBy(TInts{1, 2, 3, 4, 5}, [](int AFirst, int A) { return A - AFirst <= 2; }),
            (std::vector<TInts>{{1, 2, 3}, {4, 5}}));
  // No items give no groups, not one empty group.
  EXPECT_TRUE(TPrelude::GroupBy(TInts{}, Equal).empty());
}

TEST(Prelude, NubByKeepsTheFirstOfEqualItems) {
  // The later 3 and 1 compare as zero with items already kept and are dropped.
  EXPECT_EQ(TPrelude::NubBy(TInts{3, 1, 3, 2, 1}, Compare), (TInts{3, 1, 2}));
  // Equal by the comparer, told apart by the tens: the first of each wins.
  EXPECT_EQ(TPrelude::NubBy(TInts{11, 21, 12, 31, 22}, [](int A, int B) { return A % 10 - B % 10; }),
            (TInts{11, 12}));
}

TEST(Prelude, AnUnsetFunctionIsAnAssertionFailure) {
  const TInts items = {1};
  const std::function<bool(int)> noPredicate;
  const std::function<int(int, int)> noComparer;
  bool (*noPointer)(int) = nullptr;
  // Each helper checks its function before walking the items.
  EXPECT_THROW(TPrelude::ForeachL(items, std::function<void(int)>()), Basic::EAssertionFailed);
  EXPECT_THROW(TPrelude::FoldL(items, 0, noComparer), Basic::EAssertionFailed);
  EXPECT_THROW(TPrelude::Filter(items, noPredicate), Basic::EAssertionFailed);
  EXPECT_THROW(TPrelude::Map(items, noPredicate), Basic::EAssertionFailed);
  EXPECT_THROW(TPrelude::FindIndex(items, noPointer), Basic::EAssertionFailed);
  // GroupBy and NubBy throw even on an empty list, so the check does not depend on there being
  // items to compare.
  EXPECT_THROW(TPrelude::GroupBy(TInts{}, std::function<bool(int, int)>()), Basic::EAssertionFailed);
  EXPECT_THROW(TPrelude::NubBy(TInts{}, noComparer), Basic::EAssertionFailed);
}
