#pragma once
// Piece sets and availability counts.
//
// TBitField is a fixed-length set of piece indexes kept as 32-bit words, the lowest index in the most
// significant bit of the first word. Its byte form is the BitTorrent bitfield layout (bit 0 is the high bit
// of the first byte). TBitSum counts, per piece, how many connected peers have it. Both are value types whose
// copies share storage until one of them changes.

#include <cstdint>
#include <memory>
#include <vector>

#include "Basic.Exceptions.h"
#include "Basic.UniString.h"

namespace Bittorrent {

// A single-bit or single-count access outside the set: "Index out of bounds (%d from %d)".
class EArgumentOutOfRangeException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

// A bitfield received from outside that does not fit the torrent.
class EBitFieldException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

class EBitSumException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

class EBitSumDifferentLengthException : public EBitSumException {
public:
  using EBitSumException::EBitSumException;
};

// Raises EArgumentOutOfRangeException with "Index out of bounds (%d from %d)".
[[noreturn]] void RaiseIndexOutOfBounds(int32_t AIndex, int32_t ALength);

class TBitField {
public:
  TBitField() = default;
  explicit TBitField(int32_t ALength);

  // 8 × len AData bits read in the wire layout.
  static TBitField FromUniString(const Basic::TUniString& AData);
  // A peer's bitfield message for a torrent of APiecesCount pieces: exactly ceil(APiecesCount / 8) bytes with
  // the spare bits of the last byte clear, else EBitFieldException. The result has APiecesCount bits.
  static TBitField FromWire(const Basic::TUniString& AData, int32_t APiecesCount);
  Basic::TUniString ToUniString() const;

  int32_t Len() const { return FLen; }
  int32_t CheckedCount() const { return FCheckedCount; }

  bool Bits(int32_t AIndex) const;
  void SetBits(int32_t AIndex, bool AValue);

  std::vector<int32_t> CheckedIndexes() const;
  // Bits AStartIndex to AEndIndex inclusive; requires AStartIndex < AEndIndex < Len.
  int32_t CheckedCountInRange(int32_t AStartIndex, int32_t AEndIndex) const;
  std::vector<int32_t> CheckedIndexesInRange(int32_t AStartIndex, int32_t AEndIndex) const;

  // The lowest set (clear) index in [AStartIndex, AEndIndex] below Len, or -1.
  int32_t FirstTrue() const { return FirstTrue(0, FLen - 1); }
  int32_t FirstTrue(int32_t AStartIndex, int32_t AEndIndex) const;
  int32_t FirstFalse() const { return FirstFalse(0, FLen - 1); }
  int32_t FirstFalse(int32_t AStartIndex, int32_t AEndIndex) const;

  // Own bit i := A's bit AFrom + i for i below min(ALen, A.Len, Len). A source range past A's end raises
  // "Index out of bounds" and leaves this bitfield unchanged.
  void CopyFrom(const TBitField& A, int32_t AFrom, int32_t ALen);
  // Copies the common prefix; the own length stays.
  void CopyFrom(const TBitField& A);

  // The result has min(len A, len B) bits.
  friend TBitField operator&(const TBitField& A, const TBitField& B);
  friend TBitField operator^(const TBitField& A, const TBitField& B);
  TBitField operator~() const;

  // Equal when both give the same wire bytes.
  friend bool operator==(const TBitField& A, const TBitField& B);

private:
  using TWords = std::vector<uint32_t>;
  std::shared_ptr<TWords> FBuffer;  // (FLen + 31) div 32 words, bits at or beyond FLen always 0
  int32_t FLen = 0;
  int32_t FCheckedCount = 0;

  static int32_t WordCount(int32_t ABits) { return (ABits + 31) / 32; }
  uint32_t Word(int32_t AIndex) const { return (*FBuffer)[static_cast<size_t>(AIndex)]; }
  TWords& Unique();
  // 32 bits starting at bit ABitIndex (which may lie in the middle of a word); bits past the end read 0.
  uint32_t WordAt(int32_t ABitIndex) const;
  void CheckIndex(int32_t AIndex) const;
  void Recount();
  // Rejects a set-bit or clear-bit search range; returns false when it is empty after clamping to the set.
  bool ClampRange(int32_t& AStartIndex, int32_t& AEndIndex) const;
  template <typename TCombine>
  static TBitField Combine(const TBitField& A, const TBitField& B, TCombine ACombine);
  template <bool AWantSet>
  int32_t FirstBit(int32_t AStartIndex, int32_t AEndIndex) const;
};

class TBitSum {
public:
  TBitSum() = default;
  explicit TBitSum(int32_t ALength);
  explicit TBitSum(const TBitField& ABitField);

  int32_t Len() const { return FSum ? static_cast<int32_t>(FSum->size()) : 0; }
  uint8_t operator[](int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= Len()) RaiseIndexOutOfBounds(AIndex, Len());
    return (*FSum)[static_cast<size_t>(AIndex)];
  }
  // Adds 1; a count of 255 stays 255.
  void Inc(int32_t AIndex);
  // Every count, index by index; empty for an empty sum.
  const std::vector<uint8_t>& Counts() const;

  // Counts saturate at 255 in every addition, so a piece that many peers have never wraps to "nobody".
  friend TBitSum operator+(const TBitSum& A, const TBitSum& B);
  friend TBitSum operator+(const TBitSum& A, const TBitField& B);
  friend TBitSum operator+(const TBitField& A, const TBitSum& B) { return B + A; }
  // A count of 0 stays 0.
  friend TBitSum operator-(const TBitSum& A, const TBitField& B);

  // The pieces whose mask bit is clear and whose count is not 0, rarest first, at most AMaxCount of them.
  std::vector<int32_t> GetBestPieces(int32_t AMaxCount, const TBitField& AExcludeMask) const;
  std::vector<int32_t> GetBestPieces(int32_t AMaxCount) const;

private:
  using TCounts = std::vector<uint8_t>;
  std::shared_ptr<TCounts> FSum;

  TCounts& Unique();
  uint8_t At(int32_t AIndex) const { return AIndex < Len() ? (*FSum)[static_cast<size_t>(AIndex)] : 0; }
  template <typename TStep>
  static TBitSum WithBitField(const TBitSum& A, const TBitField& B, TStep AStep);
};

}  // namespace Bittorrent
