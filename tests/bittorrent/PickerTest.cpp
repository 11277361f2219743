#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Bittorrent.PiecePicker.h"
#include "PieceRangeItem.h"

using namespace Bittorrent;

namespace {

ISeedingItemPtr Item(TFilePriority APriority, int32_t AFirst, int32_t ALast) {
  return std::make_shared<TestSupport::TPieceRangeItem>(APriority, AFirst, ALast);
}

TBitField Bits(int32_t ALength, std::initializer_list<int32_t> ASet) {
  TBitField result(ALength);
  for (const int32_t i : ASet) result.SetBits(i, true);
  return result;
}

TBitSum Counts(std::initializer_list<int> ACounts) {
  TBitSum sum(static_cast<int32_t>(ACounts.size()));
  int32_t i = 0;
  for (const int count : ACounts) {
    for (int k = 0; k < count; ++k) sum.Inc(i);
    ++i;
  }
  return sum;
}

// The whole chain of one enumeration.
std::vector<int32_t> Walk(IPiecePicker& APicker) {
  std::vector<int32_t> result;
  auto enumerator = APicker.GetEnumerator();
  while (enumerator->MoveNext()) result.push_back(enumerator->Current());
  return result;
}

// Walks until AStop is current and leaves the enumeration there.
void WalkUntil(IPiecePicker& APicker, int32_t AStop) {
  auto enumerator = APicker.GetEnumerator();
  while (enumerator->MoveNext())
    if (enumerator->Current() == AStop) return;
  FAIL() << AStop << " not yielded";
}

// Entries [AFrom, ATo) of a chain as a set, for groups whose inner order is free.
std::set<int32_t> Group(const std::vector<int32_t>& AChain, size_t AFrom, size_t ATo) {
  return {AChain.begin() + AFrom, AChain.begin() + ATo};
}

template <typename TPickerClass>
std::shared_ptr<TPickerClass> Make(std::vector<ISeedingItemPtr> AItems = {}) {
  if constexpr (std::is_constructible_v<TPickerClass, std::vector<ISeedingItemPtr>>)
    return std::make_shared<TPickerClass>(std::move(AItems));
  else
    return std::make_shared<TPickerClass>();
}

}  // namespace

TEST(Picker, NothingToPickYieldsNothing) {
  auto picker = Make<TRequestFirstPicker>();
  picker->Init(Bits(4, {0, 1}), Counts({1, 1, 1, 1}), Bits(4, {2, 3}));
  auto enumerator = picker->GetEnumerator();
  EXPECT_EQ(enumerator->Current(), -1);
  EXPECT_FALSE(enumerator->MoveNext());
}

TEST(Picker, InitRequiresSetsAtLeastAsLongAsTheWantedOne) {
  auto picker = Make<TLinearPicker>();
  EXPECT_THROW(picker->Init(TBitField(3), TBitSum(4), TBitField(4)), Basic::EAssertionFailed);
  EXPECT_THROW(picker->Init(TBitField(4), TBitSum(3), TBitField(4)), Basic::EAssertionFailed);
  picker->Init(TBitField(5), TBitSum(5), TBitField(4));
}

TEST(Picker, LinearThenRarestFirst) {
  const TBitField peerHas = Bits(6, {0, 1, 2, 3, 5});
  const TBitSum counts = Counts({3, 1, 2, 1, 0, 4});
  const TBitField want = Bits(6, {0, 1, 2, 3, 4});

  auto linear = Make<TLinearPicker>();
  linear->Init(peerHas, counts, want);
  EXPECT_EQ(Walk(*linear), (std::vector<int32_t>{0, 1, 2, 3}));

  auto rarest = Make<TRarestFirstPicker>();
  rarest->Init(peerHas, counts, want);
  const auto chain = Walk(*rarest);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(Group(chain, 0, 2), (std::set<int32_t>{1, 3}));
  EXPECT_EQ(std::vector<int32_t>(chain.begin() + 2, chain.end()), (std::vector<int32_t>{2, 0}));

  // Equal priorities everywhere leave the rarest-first chain as it is.
  auto priority = Make<TPriorityPicker>({Item(fpNormal, 0, 2), Item(fpNormal, 2, 6)});
  priority->Init(peerHas, counts, want);
  EXPECT_EQ(Walk(*priority), chain);
}

TEST(Picker, GroupsByPriorityHighestFirst) {
  struct TCase {
    const char* FName;
    std::vector<ISeedingItemPtr> FItems;
    std::vector<std::set<int32_t>> FGroups;  // the chain's groups in order; order inside a group is free
  };
  const TCase cases[] = {
      // The shared piece 1 goes with the higher item.
      {"shared piece", {Item(fpNormal, 1, 3), Item(fpHigh, 0, 1)}, {{0, 1}, {2, 3}}},
      // A file ending on a piece boundary has the next file's first piece as LastPiece and takes it along.
      {"boundary", {Item(fpLow, 0, 2), Item(fpHighest, 2, 4)}, {{2, 3}, {0, 1}}},
      // Pieces of no item are left out; skipped files come last.
      {"skip last", {Item(fpSkip, 0, 1), Item(fpImmediate, 3, 3)}, {{3}, {0, 1}}},
  };
  for (const auto& c : cases) {
    auto picker = Make<TPriorityPicker>(c.FItems);
    picker->Init(Bits(4, {0, 1, 2, 3}), Counts({3, 1, 2, 1}), Bits(4, {0, 1, 2, 3}));
    const auto chain = Walk(*picker);
    size_t at = 0;
    for (const auto& group : c.FGroups) {
      ASSERT_LE(at + group.size(), chain.size()) << c.FName;
      EXPECT_EQ(Group(chain, at, at + group.size()), group) << c.FName;
      at += group.size();
    }
    EXPECT_EQ(at, chain.size()) << c.FName;
  }
}

TEST(Picker, GroupsKeepRarestFirstOrderInside) {
  auto picker = Make<TPriorityPicker>({Item(fpLow, 0, 3), Item(fpHigh, 4, 7)});
  picker->Init(Bits(8, {0, 1, 2, 3, 4, 5, 6, 7}), Counts({4, 3, 2, 1, 1, 2, 3, 4}), Bits(8, {0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(Walk(*picker), (std::vector<int32_t>{4, 5, 6, 7, 3, 2, 1, 0}));
}

TEST(Picker, PriorityChangesAreSeenAtTheNextBuild) {
  auto low = Item(fpLow, 0, 1);
  auto picker = Make<TPriorityPicker>({low, Item(fpNormal, 2, 3)});
  picker->Init(Bits(4, {0, 1, 2, 3}), Counts({1, 1, 1, 1}), Bits(4, {0, 1, 2, 3}));
  EXPECT_EQ(Walk(*picker), (std::vector<int32_t>{2, 3, 0, 1}));
  low->SetPriority(fpImmediate);
  EXPECT_EQ(Walk(*picker), (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(Picker, RequestFirstQueueTakesEachPieceOnce) {
  auto picker = Make<TRequestFirstPicker>();
  EXPECT_TRUE(picker->IsQueueEmpty());
  EXPECT_TRUE(picker->RequestFirst(7));
  EXPECT_FALSE(picker->RequestFirst(7));
  EXPECT_FALSE(picker->IsQueueEmpty());
  picker->ClearQueue();
  EXPECT_TRUE(picker->IsQueueEmpty());
  EXPECT_TRUE(picker->RequestFirst(7)) << "a cleared queue takes the piece again";
  IPiecePickerPtr plain = picker;
  EXPECT_NE(std::dynamic_pointer_cast<IRequestFirstPicker>(plain), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<IRequestFirstPicker>(IPiecePickerPtr(Make<TPriorityPicker>())), nullptr);
}

// Queued pieces head the chain even when the peer lacks them; a step past a queued piece consumes it, while
// the piece an enumeration stops on stays queued.
TEST(Picker, RequestFirstQueueIsConsumedByStepsPastIt) {
  const TBitField peerHas = Bits(10, {3, 5});
  const TBitSum counts = Counts({1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  const TBitField want = Bits(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});

  auto picker = Make<TRequestFirstPicker>();
  picker->RequestFirst(7);
  picker->RequestFirst(3);
  picker->Init(peerHas, counts, want);
  WalkUntil(*picker, 3);
  // 7 was stepped past; 3 stays, so it heads the next chain.
  picker->Init(peerHas, counts, want);
  EXPECT_EQ(Walk(*picker), (std::vector<int32_t>{3, 5}));
  EXPECT_TRUE(picker->IsQueueEmpty());

  picker->RequestFirst(7);
  picker->RequestFirst(3);
  EXPECT_EQ(Walk(*picker), (std::vector<int32_t>{7, 3, 5}));
  EXPECT_TRUE(picker->IsQueueEmpty());
  EXPECT_TRUE(picker->RequestFirst(7));  // free to queue again once consumed

  // A queue laid out again heads the chain in its new order.
  picker->ClearQueue();
  picker->RequestFirst(3);
  picker->RequestFirst(7);
  EXPECT_EQ(Walk(*picker), (std::vector<int32_t>{3, 7, 5}));
  picker->RequestFirst(7);

  // A chain of the queued piece alone never steps past it.
  picker->Init(TBitField(10), counts, want);
  EXPECT_EQ(Walk(*picker), (std::vector<int32_t>{7}));
  EXPECT_FALSE(picker->IsQueueEmpty());
}

TEST(Picker, EnumeratorResetStartsOverWithoutConsumingTheQueue) {
  auto picker = Make<TRequestFirstPicker>();
  picker->RequestFirst(2);
  picker->Init(Bits(4, {0, 1}), Counts({1, 2, 1, 1}), Bits(4, {0, 1, 2, 3}));
  auto enumerator = picker->GetEnumerator();
  ASSERT_TRUE(enumerator->MoveNext());
  EXPECT_EQ(enumerator->Current(), 2);
  enumerator->Reset();
  std::vector<int32_t> chain;
  while (enumerator->MoveNext()) chain.push_back(enumerator->Current());
  EXPECT_EQ(chain, (std::vector<int32_t>{2, 0, 1}));
}

TEST(Picker, EnumeratorOfAPickerThatIsGoneRefusesToWalk) {
  TPiecePickerEnumeratorPtr enumerator;
  {
    auto picker = Make<TLinearPicker>();
    picker->Init(Bits(2, {0, 1}), Counts({1, 1}), Bits(2, {0, 1}));
    enumerator = picker->GetEnumerator();
  }
  EXPECT_THROW(enumerator->MoveNext(), Basic::EAssertionFailed);
  EXPECT_THROW(TPiecePickerEnumerator(nullptr, nullptr, nullptr), Basic::EAssertionFailed);
}

namespace {

// The queued piece, then the pieces the peer has and the transfer wants by ascending count, then index.
std::vector<int32_t> RarestFirst(const TBitField& APeerHas, const TBitSum& ACounts, const TBitField& AWant, int32_t AQueued) {
  std::vector<int32_t> result;
  for (int32_t piece = 0; piece < AWant.Len(); ++piece)
    if (piece != AQueued && APeerHas.Bits(piece) && AWant.Bits(piece)) result.push_back(piece);
  std::stable_sort(result.begin(), result.end(), [&](int32_t A, int32_t B) { return ACounts[A] < ACounts[B]; });
  result.insert(result.begin(), AQueued);
  return result;
}

}  // namespace

// The order kept between walks follows each change of the counts and of the wanted set as a picker built
// from scratch on the same sets orders them.
TEST(Picker, KeptOrderMatchesAFreshBuildAfterEachEvent) {
  constexpr int32_t Pieces = 12;
  struct TEvent {
    const char* FName;
    enum { Have, Joined, Left, Done, Wanted } FKind;
    std::initializer_list<int32_t> FPieces;
  };
  const TEvent events[] = {
      {"a seed joins", TEvent::Joined, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"a partial peer joins", TEvent::Joined, {1, 3, 5, 7, 9, 11}},
      {"haves", TEvent::Have, {0, 0, 4, 8, 11}},
      {"pieces done", TEvent::Done, {3, 4}},
      {"the seed leaves", TEvent::Left, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"a piece is wanted again", TEvent::Wanted, {4}},
      {"another peer joins", TEvent::Joined, {2, 4, 6}},
      {"the partial peer leaves", TEvent::Left, {1, 3, 5, 7, 9, 11}},
      {"haves to the last peer", TEvent::Have, {10, 10, 10, 0}},
  };
  const std::vector<ISeedingItemPtr> groupings[] = {
      {},
      {Item(fpNormal, 0, 5), Item(fpNormal, 6, 11)},
      {Item(fpLow, 0, 3), Item(fpHigh, 4, 8), Item(fpSkip, 9, 10)},
  };
  const TBitField peerHas = Bits(Pieces, {0, 2, 3, 4, 6, 7, 9, 10, 11});
  for (const auto& items : groupings) {
    auto kept = Make<TRequestFirstPicker>(items);
    kept->RequestFirst(7);
    TBitSum counts(Pieces);
    TBitField want = ~TBitField(Pieces);
    for (const TEvent& event : events) {
      const TBitField listed = Bits(Pieces, event.FPieces);
      switch (event.FKind) {
        case TEvent::Have:
          for (const int32_t piece : event.FPieces) counts.Inc(piece);
          break;
        case TEvent::Joined: counts = counts + listed; break;
        case TEvent::Left: counts = counts - listed; break;
        case TEvent::Done: want = want & ~listed; break;
        case TEvent::Wanted:
          for (const int32_t piece : event.FPieces) want.SetBits(piece, true);
          break;
      }
      kept->Init(peerHas, counts, want);
      auto fresh = Make<TRequestFirstPicker>(items);
      fresh->RequestFirst(7);
      fresh->Init(peerHas, counts, want);
      const auto chain = Walk(*kept);
      EXPECT_EQ(chain, Walk(*fresh)) << event.FName << " with " << items.size() << " files";
      if (items.empty()) EXPECT_EQ(chain, RarestFirst(peerHas, counts, want, 7)) << event.FName;
      kept->RequestFirst(7);
    }
  }
}
