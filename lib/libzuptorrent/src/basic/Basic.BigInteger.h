#pragma once
// TBigInteger: an unsigned integer of any size, enough arithmetic for 160-bit DHT identifiers and the
// distances and bucket bounds computed from them.

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "Basic.Exceptions.h"
#include "Basic.UniString.h"

namespace Basic {

class EBigIntegerException : public Exception {
public:
  using Exception::Exception;
};

class EWouldReturnNegValException : public EBigIntegerException {
public:
  using EBigIntegerException::EBigIntegerException;
};

// Division by zero (or by a negative divisor, which this unsigned type cannot honour).
class EDivByZero : public Exception {
public:
  using Exception::Exception;
};

class TBigInteger {
public:
  TBigInteger() : FData{0} {}
  TBigInteger(uint32_t AValue) : FData{AValue} {}
  // The bytes read as one big-endian unsigned number; no bytes give 0.
  explicit TBigInteger(std::span<const uint8_t> ABytes);
  explicit TBigInteger(const TBytes& ABytes) : TBigInteger(std::span<const uint8_t>(ABytes)) {}
  explicit TBigInteger(const TUniString& ABytes)
      : TBigInteger(std::span<const uint8_t>(ABytes.Data(), static_cast<size_t>(ABytes.Len()))) {}

  // The minimal big-endian bytes, (BitCount + 7) div 8 of them; 0 gives one zero byte.
  TBytes ToBytes() const;

  static int Compare(const TBigInteger& A, const TBigInteger& B);
  // The position of the highest set bit plus one; 0 for zero.
  int32_t BitCount() const;
  // The exclusive or of all limbs.
  int32_t GetHashCode() const;
  bool IsZero() const { return FData.size() == 1 && FData[0] == 0; }

  friend bool operator==(const TBigInteger& A, const TBigInteger& B) { return A.FData == B.FData; }
  friend std::strong_ordering operator<=>(const TBigInteger& A, const TBigInteger& B) {
    return Compare(A, B) <=> 0;
  }

  friend TBigInteger operator+(const TBigInteger& A, const TBigInteger& B);
  // Raises EWouldReturnNegValException when B > A.
  friend TBigInteger operator-(const TBigInteger& A, const TBigInteger& B);
  // Truncated quotient; ADivisor <= 0 raises EDivByZero.
  friend TBigInteger operator/(const TBigInteger& A, int32_t ADivisor);
  friend TBigInteger operator^(const TBigInteger& A, const TBigInteger& B);

private:
  // Limbs, least significant first; normalised: no leading zero limb, at least one limb.
  std::vector<uint32_t> FData;

  void Normalise();
};

}  // namespace Basic
