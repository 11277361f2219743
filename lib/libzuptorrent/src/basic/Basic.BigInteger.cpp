/*
 * Implements an unsigned big integer stored as 32-bit limbs, least significant first, and put back
 * into normal form by Normalise after each construction from bytes and each operator. That normal
 * form lets Compare decide by limb count, lets BitCount read only the top limb, and makes equal
 * values have equal limbs for operator== and GetHashCode. Bytes convert big-endian in both
 * directions.
 */
#include "Basic.BigInteger.h"

#include <algorithm>
#include <bit>

namespace Basic {

TBigInteger::TBigInteger(std::span<const uint8_t> ABytes) {
  FData.assign((ABytes.size() + 3) / 4, 0);
  // The last byte is the least significant one.
  for (size_t i = 0; i < ABytes.size(); ++i) {
    const size_t fromEnd = ABytes.size() - 1 - i;
    // Byte i lands fromEnd bytes above the bottom, so bytes 01 02 03 04 05 give the limbs
    // {0x02030405, 0x01}.
    FData[fromEnd / 4] |= static_cast<uint32_t>(ABytes[i]) << (8 * (fromEnd % 4));
  }
  // No bytes leave FData empty here, and Normalise turns that into the single zero limb.
  Normalise();
}

void TBigInteger::Normalise() {
  while (FData.size() > 1 && FData.back() == 0) FData.pop_back();
  if (FData.empty()) FData.push_back(0);
}

TBytes TBigInteger::ToBytes() const {
  // Zero has BitCount 0 but still yields one byte; 2^32 has 33 bits and so yields 5 bytes.
  const size_t count = std::max<size_t>(1, (static_cast<size_t>(BitCount()) + 7) / 8);
  TBytes result(count);
  for (size_t fromEnd = 0; fromEnd < count; ++fromEnd)
    result[count - 1 - fromEnd] = static_cast<uint8_t>(FData[fromEnd / 4] >> (8 * (fromEnd % 4)));
  return result;
}

int TBigInteger::Compare(const TBigInteger& A, const TBigInteger& B) {
  // Normalised values have no leading zero limbs, so the one with more limbs is the larger.
  if (A.FData.size() != B.FData.size()) return A.FData.size() < B.FData.size() ? -1 : 1;
  for (size_t i = A.FData.size(); i-- > 0;) {
    if (A.FData[i] != B.FData[i]) return A.FData[i] < B.FData[i] ? -1 : 1;
  }
  return 0;
}

int32_t TBigInteger::BitCount() const {
  const uint32_t top = FData.back();
  return static_cast<int32_t>(32 * (FData.size() - 1)) + static_cast<int32_t>(std::bit_width(top));
}

int32_t TBigInteger::GetHashCode() const {
  uint32_t hash = 0;
  for (uint32_t limb : FData) hash ^= limb;
  return static_cast<int32_t>(hash);
}

TBigInteger operator+(const TBigInteger& A, const TBigInteger& B) {
  const auto& longer = A.FData.size() >= B.FData.size() ? A.FData : B.FData;
  const auto& shorter = A.FData.size() >= B.FData.size() ? B.FData : A.FData;
  TBigInteger result;
  // One extra limb holds the final carry: 0xFFFFFFFF + 1 gives the limbs {0, 1}.
  result.FData.assign(longer.size() + 1, 0);
  uint64_t carry = 0;
  for (size_t i = 0; i < longer.size(); ++i) {
    const uint64_t sum = carry + longer[i] + (i < shorter.size() ? shorter[i] : 0);
    result.FData[i] = static_cast<uint32_t>(sum);
    carry = sum >> 32;
  }
  result.FData[longer.size()] = static_cast<uint32_t>(carry);
  result.Normalise();
  return result;
}

TBigInteger operator-(const TBigInteger& A, const TBigInteger& B) {
  if (B.IsZero()) return A;
  // Checking A >= B first guarantees that the loop ends with no borrow left over.
  if (TBigInteger::Compare(A, B) < 0)
    throw EWouldReturnNegValException("Operation would return a negative value");
  TBigInteger result;
  result.FData.assign(A.FData.size(), 0);
  int64_t borrow = 0;
  for (size_t i = 0; i < A.FData.size(); ++i) {
    int64_t diff = static_cast<int64_t>(A.FData[i]) - (i < B.FData.size() ? B.FData[i] : 0) - borrow;
    borrow = diff < 0 ? 1 : 0;
    if (diff < 0) diff += int64_t{1} << 32;
    result.FData[i] = static_cast<uint32_t>(diff);
  }
  result.Normalise();
  return result;
}

TBigInteger operator/(const TBigInteger& A, int32_t ADivisor) {
  if (ADivisor <= 0) throw EDivByZero("Divizion by zero");
  const auto divisor = static_cast<uint64_t>(ADivisor);
  TBigInteger result;
  result.FData.assign(A.FData.size(), 0);
  uint64_t remainder = 0;
  // The remainder is always below the divisor, which is below 2^31, so (remainder << 32) | limb
  // fits in 64 bits and each quotient limb fits in 32.
  for (size_t i = A.FData.size(); i-- > 0;) {
    const uint64_t current = (remainder << 32) | A.FData[i];
    result.FData[i] = static_cast<uint32_t>(current / divisor);
    remainder = current % divisor;
  }
  result.Normalise();
  return result;
}

TBigInteger operator^(const TBigInteger& A, const TBigInteger& B) {
  const auto& longer = A.FData.size() >= B.FData.size() ? A.FData : B.FData;
  const auto& shorter = A.FData.size() >= B.FData.size() ? B.FData : A.FData;
  TBigInteger result;
  result.FData = longer;
  for (size_t i = 0; i < shorter.size(); ++i) result.FData[i] ^= shorter[i];
  // Equal high limbs cancel to zero, and equal values give zero, which must shrink to the single
  // zero limb.
  result.Normalise();
  return result;
}

}  // namespace Basic
