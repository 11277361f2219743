#pragma once
// List helpers over std::vector. Each asserts that the function it is given is set.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "Basic.Exceptions.h"

namespace Common {

class TPrelude {
public:
  // Calls ACallBack(item) for each item, first to last.
  template <typename T, typename TFunc>
  static void ForeachL(const std::vector<T>& AItems, const TFunc& ACallBack) {
    AssertAssigned(ACallBack);
    for (const T& item : AItems) ACallBack(item);
  }

  // Folds from the left: the accumulator starts as AInitial and becomes ACallBack(accumulator, item).
  template <typename T, typename TAcc, typename TFunc>
  static TAcc FoldL(const std::vector<T>& AItems, TAcc AInitial, const TFunc& ACallBack) {
    AssertAssigned(ACallBack);
    for (const T& item : AItems) AInitial = ACallBack(std::move(AInitial), item);
    return AInitial;
  }

  // The items for which APredicate is true, in order.
  template <typename T, typename TFunc>
  static std::vector<T> Filter(const std::vector<T>& AItems, const TFunc& APredicate) {
    AssertAssigned(APredicate);
    std::vector<T> result;
    for (const T& item : AItems)
      if (APredicate(item)) result.push_back(item);
    return result;
  }

  // AFunc's result for each item.
  template <typename T, typename TFunc>
  static auto Map(const std::vector<T>& AItems, const TFunc& AFunc) {
    AssertAssigned(AFunc);
    std::vector<std::decay_t<std::invoke_result_t<const TFunc&, const T&>>> result;
    result.reserve(AItems.size());
    for (const T& item : AItems) result.push_back(AFunc(item));
    return result;
  }

  // The index of the first item for which APredicate is true, or -1.
  template <typename T, typename TFunc>
  static std::ptrdiff_t FindIndex(const std::vector<T>& AItems, const TFunc& APredicate) {
    AssertAssigned(APredicate);
    for (std::size_t i = 0; i < AItems.size(); ++i)
      if (APredicate(AItems[i])) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }

  // Walking the items in order, an item joins the last group when ATest(first item of that group, item)
  // is true, else it starts a new group.
  template <typename T, typename TFunc>
  static std::vector<std::vector<T>> GroupBy(const std::vector<T>& AItems, const TFunc& ATest) {
    AssertAssigned(ATest);
    std::vector<std::vector<T>> groups;
    for (const T& item : AItems) {
      if (groups.empty() || !ATest(groups.back().front(), item))
        groups.emplace_back();
      groups.back().push_back(item);
    }
    return groups;
  }

  // The items without repeats, in order; the first of items that AComparer finds equal (result 0) wins.
  // AComparer need not be an ordering, so every kept item is compared.
  template <typename T, typename TFunc>
  static std::vector<T> NubBy(const std::vector<T>& AItems, const TFunc& AComparer) {
    AssertAssigned(AComparer);
    std::vector<T> result;
    for (const T& item : AItems) {
      bool seen = false;
      for (const T& kept : result)
        if (AComparer(kept, item) == 0) {
          seen = true;
          break;
        }
      if (!seen) result.push_back(item);
    }
    return result;
  }

private:
  // Lambdas and function objects are always set; std::function and function pointers may be empty.
  template <typename TFunc>
  static void AssertAssigned(const TFunc& AFunc) {
    if constexpr (std::is_pointer_v<TFunc>)
      ZT_ASSERT(AFunc != nullptr);
    else if constexpr (requires { AFunc.target_type(); })
      ZT_ASSERT(static_cast<bool>(AFunc));
  }
};

}  // namespace Common
