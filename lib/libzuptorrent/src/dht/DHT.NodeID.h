#pragma once
// TNodeID: a 160-bit DHT identifier (node, info hash, lookup target, distance or bucket bound) with
// exclusive-or distance. Identifiers travel as 20 big-endian bytes.

#include <compare>
#include <cstdint>
#include <functional>

#include "Basic.BigInteger.h"
#include "Basic.UniString.h"

namespace DHT {

class TNodeID {
public:
  static constexpr int32_t ByteSize = 20;

  TNodeID() = default;
  TNodeID(const Basic::TUniString& ABytes) : FValue(ABytes) {}
  TNodeID(const Basic::TBytes& ABytes) : FValue(ABytes) {}
  TNodeID(uint32_t AValue) : FValue(AValue) {}
  TNodeID(const Basic::TBigInteger& AValue) : FValue(AValue) {}

  // A fresh random identifier: the SHA-1 digest of 500 to 999 random bytes.
  static TNodeID New();

  // Big-endian bytes, left-padded with zeros to 20 (a value of 2^160 or more keeps all its bytes).
  Basic::TUniString AsUniString() const;
  const Basic::TBigInteger& Value() const { return FValue; }

  int CompareTo(const TNodeID& AOther) const { return Basic::TBigInteger::Compare(FValue, AOther.FValue); }
  bool Equals(const TNodeID& AOther) const { return CompareTo(AOther) == 0; }
  int32_t GetHashCode() const { return FValue.GetHashCode(); }

  friend bool operator==(const TNodeID& A, const TNodeID& B) { return A.FValue == B.FValue; }
  friend std::strong_ordering operator<=>(const TNodeID& A, const TNodeID& B) { return A.FValue <=> B.FValue; }
  friend TNodeID operator+(const TNodeID& A, const TNodeID& B) { return A.FValue + B.FValue; }
  friend TNodeID operator-(const TNodeID& A, const TNodeID& B) { return A.FValue - B.FValue; }
  friend TNodeID operator/(const TNodeID& A, int32_t ADivisor) { return A.FValue / ADivisor; }
  friend TNodeID operator^(const TNodeID& A, const TNodeID& B) { return A.FValue ^ B.FValue; }

private:
  Basic::TBigInteger FValue;
};

}  // namespace DHT

template <>
struct std::hash<DHT::TNodeID> {
  size_t operator()(const DHT::TNodeID& AValue) const noexcept { return static_cast<uint32_t>(AValue.GetHashCode()); }
};
