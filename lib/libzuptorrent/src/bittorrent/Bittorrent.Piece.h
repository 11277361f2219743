#pragma once
// A piece being downloaded: the blocks received so far, assembled into the piece's bytes once all are in.
// Pieces are requested in 16384-byte blocks, the last one shorter.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "Basic.UniString.h"
#include "Bittorrent.h"

namespace Bittorrent {

constexpr int32_t BlockSize = 16384;

// One block of a piece: its offset in the piece and its length.
struct TBlock {
  int32_t Offset;
  int32_t Length;
  friend bool operator==(const TBlock&, const TBlock&) = default;
};

using TBlockCallBack = std::function<void(int32_t AOffset, int32_t ALength)>;

class IPiece {
public:
  virtual ~IPiece() = default;
  virtual bool IsCompleted() const = 0;
  // The piece's bytes; only for a complete piece.
  virtual Basic::TUniString Data() = 0;
  virtual int32_t PieceLength() const = 0;
  virtual int32_t Index() const = 0;
  virtual bool ContainsBlock(int32_t AOffset) const = 0;
  virtual void AddBlock(int32_t AOffset, const Basic::TUniString& AData) = 0;
  virtual void EnumBlocks(const TBlockCallBack& ACallBack) const = 0;
  virtual std::vector<TBlock> ListBlocks() const = 0;
};

using IPiecePtr = std::shared_ptr<IPiece>;

class EPieceException : public EBittorrentException {
public:
  using EBittorrentException::EBittorrentException;
};
class EPieceInvalidOffset : public EPieceException {
public:
  using EPieceException::EPieceException;
};
class EPieceInvalidBlockSize : public EPieceException {
public:
  using EPieceException::EPieceException;
};
class EPieceAlreadyCompleted : public EPieceException {
public:
  using EPieceException::EPieceException;
};
class EPieceDuplicateBlock : public EPieceException {
public:
  using EPieceException::EPieceException;
};

class TPiece : public IPiece {
public:
  // A piece of APieceLength bytes with its first block; AData holds 1 to APieceLength bytes.
  TPiece(int32_t AIndex, int32_t APieceLength, int32_t AOffset, const Basic::TUniString& AData);

  bool IsCompleted() const override { return FCompletedLength == FPieceLength; }
  Basic::TUniString Data() override;
  int32_t PieceLength() const override { return FPieceLength; }
  int32_t Index() const override { return FIndex; }
  bool ContainsBlock(int32_t AOffset) const override;
  void AddBlock(int32_t AOffset, const Basic::TUniString& AData) override;
  void EnumBlocks(const TBlockCallBack& ACallBack) const override { EnumBlocks(FPieceLength, ACallBack); }
  std::vector<TBlock> ListBlocks() const override { return ListBlocks(FPieceLength); }

  // The blocks of a piece of APieceLength bytes, in order.
  static void EnumBlocks(int32_t APieceLength, const TBlockCallBack& ACallBack);
  static std::vector<TBlock> ListBlocks(int32_t APieceLength);

private:
  int32_t FIndex;
  int32_t FPieceLength;
  std::map<int32_t, Basic::TUniString> FBlocks;
  int32_t FCompletedLength = 0;
  Basic::TUniString FData;

  // Whether the blocks cover the piece end to end without overlapping.
  bool Tiles() const;
};

}  // namespace Bittorrent
