/*
 * Implements the piece sets and availability counts declared in the header. Each TBitField keeps
 * its words in a shared vector that Unique() copies before any write, so copies stay independent.
 * It also keeps a cached set-bit count: SetBits adjusts it one bit at a time, and Recount rebuilds
 * it after bulk writes while also clearing the bits past FLen in the last word. Range queries walk
 * the words, masking the first and last with SpanMask. TBitSum shares its byte counts the same way
 * and saturates every addition at 255.
 */
#include "Bittorrent.Bitfield.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace Bittorrent {

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// The mask of bit AIndex inside its word: the lowest index is the most significant bit.
constexpr uint32_t BitMask(int32_t AIndex) { return 0x80000000u >> (AIndex % 32); }

// The set bits of a word. Inline bit arithmetic: for a target without the population-count instruction
// std::popcount is a library call per word, and every combination of two bitfields counts all its words.
constexpr int32_t BitCount(uint32_t AWord) {
  // Parallel bit count: pairs, then nibbles hold their own counts, and the multiply sums the four
  // byte counts into the top byte, e.g. 0x80000001 gives 1 + 1 = 2.
  AWord -= (AWord >> 1) & 0x55555555u;
  AWord = (AWord & 0x33333333u) + ((AWord >> 2) & 0x33333333u);
  return static_cast<int32_t>((((AWord + (AWord >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}
static_assert(BitCount(0) == 0 && BitCount(kAllOnes) == 32 && BitCount(0x80000001u) == 2);

// The bits of a word from in-word position AFrom to ATo inclusive (0 = most significant).
constexpr uint32_t SpanMask(int32_t AFrom, int32_t ATo) {
  // head keeps positions AFrom..31 and tail keeps 0..ATo; ATo = 31 is special-cased because a
  // shift by 32 is undefined. Example: SpanMask(4, 7) = 0x0FFFFFFF & 0xFF000000 = 0x0F000000.
  const uint32_t head = kAllOnes >> AFrom;
  const uint32_t tail = ATo >= 31 ? kAllOnes : ~(kAllOnes >> (ATo + 1));
  return head & tail;
}

uint8_t SaturatedAdd(uint8_t A, uint8_t B) {
  // The sum is taken as int so it cannot wrap before the clamp: 200 + 100 gives 255, not 44.
  const int sum = A + B;
  return static_cast<uint8_t>(std::min(sum, 255));
}

}  // namespace

void RaiseIndexOutOfBounds(int32_t AIndex, int32_t ALength) {
  throw EArgumentOutOfRangeException(Basic::Format("Index out of bounds (%d from %d)", AIndex, ALength));
}

// ---- TBitField ----

TBitField::TBitField(int32_t ALength) {
  ZT_ASSERT(ALength >= 0);
  FLen = ALength;
  FBuffer = std::make_shared<TWords>(static_cast<size_t>(WordCount(ALength)), 0u);
}

// Copy-on-write: a default-constructed field gets zeroed words, and a buffer shared with a copy is
// cloned. Every write to the words must go through here, or the change would show in the copies
// too.
TBitField::TWords& TBitField::Unique() {
  if (!FBuffer)
    FBuffer = std::make_shared<TWords>(static_cast<size_t>(WordCount(FLen)), 0u);
  else if (FBuffer.use_count() > 1)
    FBuffer = std::make_shared<TWords>(*FBuffer);
  return *FBuffer;
}

void TBitField::Recount() {
  // An empty set returns without calling Unique, so it never allocates a buffer here.
  if (FLen == 0) {
    FCheckedCount = 0;
    return;
  }
  auto& words = Unique();
  // Clears the spare positions of the last word. With FLen 40 only positions 0..7 of word 1
  // survive, so bulk writes that set bits past the end do not inflate the count.
  if (FLen % 32 != 0) words.back() &= SpanMask(0, FLen % 32 - 1);
  int64_t count = 0;
  for (const uint32_t w : words) count += BitCount(w);
  ZT_ASSERT(count <= FLen);
  FCheckedCount = static_cast<int32_t>(count);
}

TBitField TBitField::FromUniString(const Basic::TUniString& AData) {
  // Keeps Len * 8 from overflowing int32.
  ZT_ASSERT(AData.Len() <= std::numeric_limits<int32_t>::max() / 8);
  TBitField result(AData.Len() * 8);
  auto& words = result.Unique();
  const uint8_t* bytes = AData.Data();
  for (int32_t i = 0; i < AData.Len(); ++i)
    words[static_cast<size_t>(i / 4)] |= uint32_t(bytes[i]) << (24 - 8 * (i % 4));
  result.Recount();
  return result;
}

TBitField TBitField::FromWire(const Basic::TUniString& AData, int32_t APiecesCount) {
  ZT_ASSERT(APiecesCount >= 0);
  // Computed in 64 bits so that APiecesCount + 7 cannot overflow. 10 pieces expect 2 bytes.
  const int32_t expected = static_cast<int32_t>((int64_t(APiecesCount) + 7) / 8);
  if (AData.Len() != expected)
    throw EBitFieldException(Basic::Format("Bitfield of %d bytes does not match %d pieces (%d bytes expected)",
                                           AData.Len(), APiecesCount, expected));
  // The spare bits are the low bits of the last byte. With 10 pieces, spare is 6 and the mask is
  // 0x3F.
  const int32_t spare = expected * 8 - APiecesCount;
  if (spare > 0 && (AData[expected - 1] & ((1u << spare) - 1)) != 0)
    throw EBitFieldException(Basic::Format("Bitfield has bits set beyond its %d pieces", APiecesCount));
  // The bytes are read at their full width first, then only the first APiecesCount bits are
  // copied, which gives the result its exact length.
  TBitField wide = FromUniString(AData);
  TBitField result(APiecesCount);
  result.CopyFrom(wide);
  return result;
}

Basic::TUniString TBitField::ToUniString() const {
  const int32_t byteCount = (FLen + 7) / 8;
  auto result = Basic::TUniString::Create(byteCount);
  uint8_t* bytes = result.MutableData();
  // Bits beyond FLen are kept clear by every operation, so the words can be written as they are.
  for (int32_t i = 0; i < byteCount; ++i) bytes[i] = static_cast<uint8_t>(Word(i / 4) >> (24 - 8 * (i % 4)));
  return result;
}

void TBitField::CheckIndex(int32_t AIndex) const {
  if (AIndex < 0 || AIndex >= FLen) RaiseIndexOutOfBounds(AIndex, FLen);
}

bool TBitField::Bits(int32_t AIndex) const {
  CheckIndex(AIndex);
  return (Word(AIndex / 32) & BitMask(AIndex)) != 0;
}

void TBitField::SetBits(int32_t AIndex, bool AValue) {
  CheckIndex(AIndex);
  // A no-op change returns early: the count stays exact and a shared buffer is not cloned for
  // nothing.
  if (Bits(AIndex) == AValue) return;
  auto& word = Unique()[static_cast<size_t>(AIndex / 32)];
  if (AValue) {
    word |= BitMask(AIndex);
    ++FCheckedCount;
  } else {
    word &= ~BitMask(AIndex);
    --FCheckedCount;
  }
}

std::vector<int32_t> TBitField::CheckedIndexes() const {
  if (FLen == 0) return {};
  return CheckedIndexesInRange(0, FLen - 1);
}

int32_t TBitField::CheckedCountInRange(int32_t AStartIndex, int32_t AEndIndex) const {
  ZT_ASSERT(AStartIndex >= 0 && AStartIndex < AEndIndex && AEndIndex < FLen);
  int32_t count = 0;
  // Only the first and last words are partially masked. For 30..33, word 0 contributes positions
  // 30..31 and word 1 positions 0..1.
  for (int32_t w = AStartIndex / 32; w <= AEndIndex / 32; ++w) {
    const int32_t from = w == AStartIndex / 32 ? AStartIndex % 32 : 0;
    const int32_t to = w == AEndIndex / 32 ? AEndIndex % 32 : 31;
    count += BitCount(Word(w) & SpanMask(from, to));
  }
  return count;
}

bool TBitField::ClampRange(int32_t& AStartIndex, int32_t& AEndIndex) const {
  AStartIndex = std::max(AStartIndex, 0);
  // With FLen 0 the end becomes -1, so every range on an empty set reports empty.
  AEndIndex = std::min(AEndIndex, FLen - 1);
  return AStartIndex <= AEndIndex;
}

std::vector<int32_t> TBitField::CheckedIndexesInRange(int32_t AStartIndex, int32_t AEndIndex) const {
  std::vector<int32_t> result;
  if (!ClampRange(AStartIndex, AEndIndex)) return result;
  // The exact size is known only for the whole set, from the cached count; partial ranges grow as
  // needed.
  result.reserve(static_cast<size_t>(AStartIndex == 0 && AEndIndex == FLen - 1 ? FCheckedCount : 0));
  for (int32_t w = AStartIndex / 32; w <= AEndIndex / 32; ++w) {
    const int32_t from = w == AStartIndex / 32 ? AStartIndex % 32 : 0;
    const int32_t to = w == AEndIndex / 32 ? AEndIndex % 32 : 31;
    uint32_t bits = Word(w) & SpanMask(from, to);
    while (bits != 0) {
      // The leading-zero count is the position of the lowest remaining index; clearing that bit
      // moves the loop on to the next one.
      const int lead = std::countl_zero(bits);
      result.push_back(w * 32 + lead);
      bits &= ~(0x80000000u >> lead);
    }
  }
  return result;
}

template <bool AWantSet>
int32_t TBitField::FirstBit(int32_t AStartIndex, int32_t AEndIndex) const {
  if (!ClampRange(AStartIndex, AEndIndex)) return -1;
  for (int32_t w = AStartIndex / 32; w <= AEndIndex / 32; ++w) {
    const int32_t from = w == AStartIndex / 32 ? AStartIndex % 32 : 0;
    const int32_t to = w == AEndIndex / 32 ? AEndIndex % 32 : 31;
    // Inverting a word also turns its spare bits on. They are not reported because the clamped end
    // stays below FLen and SpanMask cuts them off.
    const uint32_t candidates = (AWantSet ? Word(w) : ~Word(w)) & SpanMask(from, to);
    if (candidates != 0) return w * 32 + std::countl_zero(candidates);
  }
  return -1;
}

int32_t TBitField::FirstTrue(int32_t AStartIndex, int32_t AEndIndex) const {
  return FirstBit<true>(AStartIndex, AEndIndex);
}

int32_t TBitField::FirstFalse(int32_t AStartIndex, int32_t AEndIndex) const {
  return FirstBit<false>(AStartIndex, AEndIndex);
}

// Builds the 32 bits from two neighbouring words. For bit 40: w = 1, shift = 8, so (word 1 << 8) |
// (word 2 >> 24). With shift 0 the second word is skipped, since a shift by 32 is undefined.
uint32_t TBitField::WordAt(int32_t ABitIndex) const {
  const int32_t w = ABitIndex / 32;
  const int32_t shift = ABitIndex % 32;
  const int32_t words = WordCount(FLen);
  const uint32_t high = w < words ? Word(w) << shift : 0;
  const uint32_t low = shift != 0 && w + 1 < words ? Word(w + 1) >> (32 - shift) : 0;
  return high | low;
}

void TBitField::CopyFrom(const TBitField& A, int32_t AFrom, int32_t ALen) {
  // A count of zero or less returns before any bounds check.
  const int32_t count = std::min({ALen, A.FLen, FLen});
  if (count <= 0) return;
  // Both checks run before Unique, so a throw leaves the buffer and the count untouched. The sum
  // is taken in 64 bits to avoid overflow.
  if (AFrom < 0) RaiseIndexOutOfBounds(AFrom, A.FLen);
  if (int64_t(AFrom) + count > A.FLen) RaiseIndexOutOfBounds(A.FLen, A.FLen);
  auto& words = Unique();
  for (int32_t w = 0; w < WordCount(count); ++w) {
    // The mask covers the copied positions of word w. With count 40, word 0 is full and word 1
    // keeps positions 0..7. Own bits outside the mask stay as they were.
    const uint32_t mask = SpanMask(0, std::min(31, count - 1 - w * 32));
    // Bits that A holds beyond its copied range are masked away here.
    auto& word = words[static_cast<size_t>(w)];
    word = (word & ~mask) | (A.WordAt(AFrom + w * 32) & mask);
  }
  Recount();
}

void TBitField::CopyFrom(const TBitField& A) { CopyFrom(A, 0, std::min(A.FLen, FLen)); }

template <typename TCombine>
TBitField TBitField::Combine(const TBitField& A, const TBitField& B, TCombine ACombine) {
  // words.size() is WordCount of the shorter length, so both operands have every index the loop
  // reads.
  TBitField result(std::min(A.FLen, B.FLen));
  auto& words = result.Unique();
  for (size_t w = 0; w < words.size(); ++w) words[w] = ACombine((*A.FBuffer)[w], (*B.FBuffer)[w]);
  // Recount clears the bits the longer operand had past the result's length. For example, a 40-bit
  // field XOR a 35-bit field leaves stray bits in positions 3..7 of word 1.
  result.Recount();
  return result;
}

TBitField operator&(const TBitField& A, const TBitField& B) {
  return TBitField::Combine(A, B, [](uint32_t a, uint32_t b) { return a & b; });
}

TBitField operator^(const TBitField& A, const TBitField& B) {
  return TBitField::Combine(A, B, [](uint32_t a, uint32_t b) { return a ^ b; });
}

TBitField TBitField::operator~() const {
  TBitField result(FLen);
  auto& words = result.Unique();
  for (size_t w = 0; w < words.size(); ++w) words[w] = ~(*FBuffer)[w];
  // The inverted spare bits are cleared again by Recount.
  result.Recount();
  return result;
}

bool operator==(const TBitField& A, const TBitField& B) {
  // Lengths are compared in whole bytes, so a 9-bit and a 16-bit field with equal words are equal.
  // Equal byte counts give equal word counts, so the loop stays inside both buffers.
  if ((A.FLen + 7) / 8 != (B.FLen + 7) / 8) return false;
  for (int32_t w = 0; w < TBitField::WordCount(A.FLen); ++w)
    if (A.Word(w) != B.Word(w)) return false;
  return true;
}

// ---- TBitSum ----

TBitSum::TBitSum(int32_t ALength) {
  ZT_ASSERT(ALength >= 0);
  FSum = std::make_shared<TCounts>(static_cast<size_t>(ALength), uint8_t(0));
}

TBitSum::TBitSum(const TBitField& ABitField) : TBitSum(ABitField.Len()) {
  // Each piece the field has starts at a count of 1; the others stay 0.
  for (const int32_t i : ABitField.CheckedIndexes()) (*FSum)[static_cast<size_t>(i)] = 1;
}

TBitSum::TCounts& TBitSum::Unique() {
  // A default-constructed sum gets an empty vector, which matches its length of 0.
  if (!FSum)
    FSum = std::make_shared<TCounts>();
  else if (FSum.use_count() > 1)
    FSum = std::make_shared<TCounts>(*FSum);
  return *FSum;
}

const std::vector<uint8_t>& TBitSum::Counts() const {
  // A default-constructed sum has no vector; this shared empty one is returned so that the
  // reference stays valid.
  static const TCounts empty;
  return FSum ? *FSum : empty;
}

void TBitSum::Inc(int32_t AIndex) {
  if (AIndex < 0 || AIndex >= Len()) RaiseIndexOutOfBounds(AIndex, Len());
  auto& count = Unique()[static_cast<size_t>(AIndex)];
  count = SaturatedAdd(count, 1);
}

TBitSum operator+(const TBitSum& A, const TBitSum& B) {
  if (A.Len() != B.Len()) throw EBitSumDifferentLengthException("BitSums are of different lengths");
  TBitSum result(A.Len());
  auto& counts = result.Unique();
  for (int32_t i = 0; i < A.Len(); ++i) counts[static_cast<size_t>(i)] = SaturatedAdd(A.At(i), B.At(i));
  return result;
}

template <typename TStep>
TBitSum TBitSum::WithBitField(const TBitSum& A, const TBitField& B, TStep AStep) {
  // The result is as long as the longer operand. At() reads 0 past A's end, and B's indexes are
  // all below B.Len(), so the loop stays in range.
  TBitSum result(std::max(A.Len(), B.Len()));
  auto& counts = result.Unique();
  for (int32_t i = 0; i < A.Len(); ++i) counts[static_cast<size_t>(i)] = A.At(i);
  for (const int32_t i : B.CheckedIndexes()) {
    auto& count = counts[static_cast<size_t>(i)];
    count = AStep(count);
  }
  return result;
}

TBitSum operator+(const TBitSum& A, const TBitField& B) {
  return TBitSum::WithBitField(A, B, [](uint8_t ACount) { return SaturatedAdd(ACount, 1); });
}

TBitSum operator-(const TBitSum& A, const TBitField& B) {
  return TBitSum::WithBitField(A, B, [](uint8_t ACount) { return static_cast<uint8_t>(ACount > 0 ? ACount - 1 : 0); });
}

std::vector<int32_t> TBitSum::GetBestPieces(int32_t AMaxCount, const TBitField& AExcludeMask) const {
  ZT_ASSERT(AExcludeMask.Len() == Len());
  ZT_ASSERT(AMaxCount < Len());
  std::vector<int32_t> result;
  for (int32_t i = 0; i < Len(); ++i)
    if (At(i) != 0 && !AExcludeMask.Bits(i)) result.push_back(i);
  // Sorts by count, rarest first; stable_sort keeps equal counts in index order. Counts [3, 1, 0,
  // 1] with AMaxCount 2 give candidates 0, 1, 3, sorted to 1, 3, 0, and trimmed to [1, 3].
  std::stable_sort(result.begin(), result.end(), [this](int32_t a, int32_t b) { return At(a) < At(b); });
  // A negative AMaxCount yields an empty list.
  if (static_cast<int32_t>(result.size()) > AMaxCount) result.resize(static_cast<size_t>(std::max(AMaxCount, 0)));
  return result;
}

std::vector<int32_t> TBitSum::GetBestPieces(int32_t AMaxCount) const {
  // An all-clear mask of the right length excludes nothing and satisfies the length assertion.
  return GetBestPieces(AMaxCount, TBitField(Len()));
}

}  // namespace Bittorrent
