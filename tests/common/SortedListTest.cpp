/*
 * Tests TSortedList filled by repeated Add. Keys stay ordered by the comparer, ascending by
 * default, and equal keys keep their arrival order. Lookups work by key and by value, and the list
 * supports removal by key and by index. Bad indices, an empty comparer and First or Last on an
 * empty list throw EAssertionFailed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Basic.Exceptions.h"
#include "Common.SortedList.h"

using TList = Common::TSortedList<int, std::string>;

namespace {

TList Make(std::initializer_list<std::pair<int, std::string>> APairs) {
  TList list;
  // Adds in the given order, so the relative order of equal keys in the result is their arrival
  // order.
  for (const auto& [key, value] : APairs) list.Add(key, value);
  return list;
}

}  // namespace

TEST(SortedList, StaysOrderedByKeyAndKeepsEqualKeysInArrivalOrder) {
  const TList list = Make({{5, "e"}, {1, "a"}, {3, "c1"}, {9, "i"}, {3, "c2"}, {0, "z"}, {3, "c3"}});
  EXPECT_EQ(list.Keys(), (std::vector<int>{0, 1, 3, 3, 3, 5, 9}));
  EXPECT_EQ(list.Values(), (std::vector<std::string>{"z", "a", "c1", "c2", "c3", "e", "i"}));
  EXPECT_EQ(list.Count(), 7u);
  EXPECT_EQ(list.First().second, "z");
  EXPECT_EQ(list.Last().first, 9);
}

TEST(SortedList, OrdersWithTheGivenComparer) {
  // Descending, as a comparer closed over a target orders by distance.
  Common::TSortedList<int, int> list([](const int& A, const int& B) { return B - A; });
  for (int key : {2, 8, 5}) list.Add(key, key * 10);
  EXPECT_EQ(list.Keys(), (std::vector<int>{8, 5, 2}));
  EXPECT_TRUE(list.ContainsKey(5));
  EXPECT_FALSE(list.ContainsKey(4));
  // A default-constructed, empty comparer is refused when the list is made.
  EXPECT_THROW((Common::TSortedList<int, int>(Common::TKeyComparer<int>())), Basic::EAssertionFailed);
}

TEST(SortedList, FindsKeysAndValues) {
  const TList list = Make({{4, "d"}, {2, "b"}, {2, "b2"}, {6, "f"}});
  EXPECT_TRUE(list.ContainsKey(2));
  EXPECT_FALSE(list.ContainsKey(3));
  EXPECT_FALSE(list.ContainsKey(7));
  EXPECT_FALSE(TList().ContainsKey(0));
  // Of the two entries with key 2, the first is at index 0.
  EXPECT_EQ(list.IndexOfKey(2), 0);
  EXPECT_EQ(list.IndexOfKey(6), 3);
  EXPECT_TRUE(list.ContainsValue("b2"));
  EXPECT_FALSE(list.ContainsValue("x"));
  EXPECT_EQ(list.IndexOfValue("f"), 3);
  EXPECT_EQ(list.IndexOfValue("x"), -1);
}

TEST(SortedList, RemovesAndClears) {
  TList list = Make({{4, "d"}, {2, "b"}, {2, "b2"}, {6, "f"}});
  // Only the first entry with the key goes: "b" is removed and "b2" stays.
  EXPECT_TRUE(list.Remove(2));
  EXPECT_EQ(list.Values(), (std::vector<std::string>{"b2", "d", "f"}));
  EXPECT_FALSE(list.Remove(3));
  // Removes by index the last entry, key 6.
  list.Delete(list.Count() - 1);
  EXPECT_EQ(list.Keys(), (std::vector<int>{2, 4}));
  // Add places 3 between the existing keys, not at the end.
  list.Add(3, "c");
  EXPECT_EQ(list.Keys(), (std::vector<int>{2, 3, 4}));
  // Count is 3 here, so index 3 is one past the end for Delete and operator[] alike.
  EXPECT_THROW(list.Delete(3), Basic::EAssertionFailed);
  EXPECT_THROW(list[3], Basic::EAssertionFailed);
  list.Clear();
  EXPECT_TRUE(list.Empty());
  // Last on an empty list throws.
  EXPECT_THROW(list.Last(), Basic::EAssertionFailed);
}
