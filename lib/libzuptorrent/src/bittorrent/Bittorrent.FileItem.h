#pragma once
// One file of a torrent: its path below the download folder and its place in the torrent's byte stream.

#include <cstdint>
#include <memory>
#include <string>

namespace Bittorrent {

class IFileItem {
public:
  virtual ~IFileItem() = default;
  // Path relative to the download folder, components joined with '/', UTF-8.
  virtual const std::string& FilePath() const = 0;
  virtual uint64_t FileSize() const = 0;
  virtual uint64_t FileOffset() const = 0;
  // The piece holding the file's first byte, and the piece holding the first byte after it.
  virtual int32_t FirstPiece() const = 0;
  virtual int32_t LastPiece() const = 0;
  virtual int32_t PieceSpan() const = 0;
  // A pad file aligns the next file to a piece boundary: its bytes are zeros, never stored on disk nor
  // shown to the user.
  virtual bool IsPad() const = 0;
};

using IFileItemPtr = std::shared_ptr<IFileItem>;

class TFileItem : public IFileItem {
public:
  // APieceLength below 1, or a file whose end lies beyond the last representable piece, is an assertion.
  TFileItem(std::string AFilePath, uint64_t AFileSize, uint64_t AFileOffset, int32_t APieceLength, bool APad = false);

  const std::string& FilePath() const override { return FFilePath; }
  uint64_t FileSize() const override { return FFileSize; }
  uint64_t FileOffset() const override { return FFileOffset; }
  int32_t FirstPiece() const override { return FFirstPiece; }
  int32_t LastPiece() const override { return FLastPiece; }
  int32_t PieceSpan() const override { return FLastPiece - FFirstPiece; }
  bool IsPad() const override { return FPad; }

private:
  std::string FFilePath;
  uint64_t FFileSize;
  uint64_t FFileOffset;
  int32_t FFirstPiece;
  int32_t FLastPiece;
  bool FPad;
};

}  // namespace Bittorrent
