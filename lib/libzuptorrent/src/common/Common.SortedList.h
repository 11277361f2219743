#pragma once
// A list of key-value pairs kept ordered by key. Pairs with equal keys may coexist; they keep the order in
// which they were added.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "Basic.Exceptions.h"

namespace Common {

// Compares two keys: negative, 0 or positive.
template <typename TKey>
using TKeyComparer = std::function<int(const TKey&, const TKey&)>;

template <typename TKey, typename TValue>
class TSortedList {
public:
  using TPair = std::pair<TKey, TValue>;
  using TConstIterator = typename std::vector<TPair>::const_iterator;

  explicit TSortedList(TKeyComparer<TKey> AComparer) : FComparer(std::move(AComparer)) {
    ZT_ASSERT(static_cast<bool>(FComparer));
  }
  // Orders by the key type's operator<.
  TSortedList()
      : TSortedList([](const TKey& A, const TKey& B) { return A < B ? -1 : (B < A ? 1 : 0); }) {}

  // Inserts the pair at its place by key, after the pairs with an equal key.
  void Add(TKey AKey, TValue AValue) {
    const auto place = UpperBound(AKey);
    FItems.insert(place, TPair(std::move(AKey), std::move(AValue)));
  }

  bool ContainsKey(const TKey& AKey) const { return IndexOfKey(AKey) >= 0; }

  // By the value type's equality.
  bool ContainsValue(const TValue& AValue) const { return IndexOfValue(AValue) >= 0; }

  // The index of the first pair whose key compares equal, or -1.
  std::ptrdiff_t IndexOfKey(const TKey& AKey) const {
    const auto it = LowerBound(AKey);
    if (it == FItems.end() || FComparer(it->first, AKey) != 0) return -1;
    return it - FItems.begin();
  }

  // The index of the first pair whose value equals AValue, or -1.
  std::ptrdiff_t IndexOfValue(const TValue& AValue) const {
    const auto it = std::find_if(FItems.begin(), FItems.end(), [&](const TPair& p) { return p.second == AValue; });
    return it == FItems.end() ? -1 : it - FItems.begin();
  }

  // The keys and the values in list order.
  std::vector<TKey> Keys() const { return Project([](const TPair& p) { return p.first; }); }
  std::vector<TValue> Values() const { return Project([](const TPair& p) { return p.second; }); }

  std::size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }

  const TPair& operator[](std::size_t AIndex) const {
    ZT_ASSERT_MSG(AIndex < FItems.size(), "List index out of bounds");
    return FItems[AIndex];
  }
  const TPair& First() const { return (*this)[0]; }
  const TPair& Last() const { return (*this)[FItems.size() - 1]; }

  void Delete(std::size_t AIndex) {
    ZT_ASSERT_MSG(AIndex < FItems.size(), "List index out of bounds");
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(AIndex));
  }

  // Removes the first pair whose key compares equal; false when there is none.
  bool Remove(const TKey& AKey) {
    const std::ptrdiff_t index = IndexOfKey(AKey);
    if (index < 0) return false;
    Delete(static_cast<std::size_t>(index));
    return true;
  }

  void Clear() { FItems.clear(); }

  TConstIterator begin() const { return FItems.begin(); }
  TConstIterator end() const { return FItems.end(); }

private:
  TKeyComparer<TKey> FComparer;
  std::vector<TPair> FItems;

  TConstIterator LowerBound(const TKey& AKey) const {
    return std::partition_point(FItems.begin(), FItems.end(),
                                [&](const TPair& p) { return FComparer(p.first, AKey) < 0; });
  }

  TConstIterator UpperBound(const TKey& AKey) const {
    return std::partition_point(FItems.begin(), FItems.end(),
                                [&](const TPair& p) { return FComparer(p.first, AKey) <= 0; });
  }

  template <typename TFunc>
  auto Project(const TFunc& AFunc) const {
    std::vector<std::decay_t<std::invoke_result_t<const TFunc&, const TPair&>>> result;
    result.reserve(FItems.size());
    for (const TPair& p : FItems) result.push_back(AFunc(p));
    return result;
  }
};

}  // namespace Common
