#pragma once
// The engine unit: the engine's exception tree, the state and priority enumerations shared by the
// transfer units, the conversions between wire values and those enumerations, and the engine itself
// (IBittorrent, TBittorrent). Each unit's interfaces live in that unit's own header (IMetaFile in
// Bittorrent.MetaFile.h, ...); this header only forward-declares them, so that every unit can include it.

#include <cstdint>
#include <initializer_list>

#include "Basic.Exceptions.h"

namespace Bittorrent {

class EBittorrentException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

#define ZT_DECLARE_EXCEPTION(AName, ABase) \
  class AName : public ABase {             \
  public:                                  \
    using ABase::ABase;                    \
  }

ZT_DECLARE_EXCEPTION(EParseException, EBittorrentException);
ZT_DECLARE_EXCEPTION(EParseMetadataMessageTypeException, EParseException);
ZT_DECLARE_EXCEPTION(EParseCommentMessageTypeException, EParseException);
ZT_DECLARE_EXCEPTION(EParseRateException, EParseException);
ZT_DECLARE_EXCEPTION(EParseMessageIDException, EParseException);

ZT_DECLARE_EXCEPTION(EMessageException, EBittorrentException);
ZT_DECLARE_EXCEPTION(EExtensionMessageException, EMessageException);
ZT_DECLARE_EXCEPTION(EExtensionCommentException, EExtensionMessageException);

ZT_DECLARE_EXCEPTION(EPeerException, EBittorrentException);
ZT_DECLARE_EXCEPTION(EPeerConnectionTimeout, EPeerException);
ZT_DECLARE_EXCEPTION(EPeerInvalidPeer, EPeerException);
ZT_DECLARE_EXCEPTION(EPeerNoResponse, EPeerException);

ZT_DECLARE_EXCEPTION(EMetafileException, EBittorrentException);

ZT_DECLARE_EXCEPTION(ETrackerException, EBittorrentException);
ZT_DECLARE_EXCEPTION(ETrackerFailure, ETrackerException);
ZT_DECLARE_EXCEPTION(ETrackerNoResponse, ETrackerException);

ZT_DECLARE_EXCEPTION(EServerException, EBittorrentException);
ZT_DECLARE_EXCEPTION(EPeerSelfConnect, EServerException);
ZT_DECLARE_EXCEPTION(EInvalidPeer, EServerException);
ZT_DECLARE_EXCEPTION(EMalformedPeer, EServerException);

ZT_DECLARE_EXCEPTION(EProtocolWrongPiece, EBittorrentException);

ZT_DECLARE_EXCEPTION(EFileSystemException, EBittorrentException);
ZT_DECLARE_EXCEPTION(EFileSystemWriteException, EFileSystemException);
ZT_DECLARE_EXCEPTION(EFileSystemCheckException, EFileSystemException);

#undef ZT_DECLARE_EXCEPTION

// The state set of a torrent transfer; bit n of the byte form is state n.
enum TSeedingState : uint8_t {
  ssHaveMetadata = 0,  // the info dictionary is known
  ssActive,            // the transfer talks to its swarm
  ssChecking,          // existing files are being verified
  ssDownloading,       // the user wants the torrent downloaded
  ssPaused,            // downloading suspended; uploads go on
  ssCompleted,         // every wanted piece is present
  ssCorrupted,         // reserved for the application
  ssError,             // a disk error stopped the transfer
};

class TSeedingStates {
public:
  constexpr TSeedingStates() = default;
  constexpr TSeedingStates(std::initializer_list<TSeedingState> AStates) {
    for (TSeedingState state : AStates) FBits |= Bit(state);
  }

  static constexpr TSeedingStates FromByte(uint8_t AValue) {
    TSeedingStates result;
    result.FBits = AValue;
    return result;
  }
  constexpr uint8_t ToByte() const { return FBits; }

  constexpr bool Contains(TSeedingState AState) const { return (FBits & Bit(AState)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }

  constexpr TSeedingStates& operator+=(TSeedingStates A) { FBits |= A.FBits; return *this; }
  constexpr TSeedingStates& operator-=(TSeedingStates A) { FBits &= static_cast<uint8_t>(~A.FBits); return *this; }
  friend constexpr TSeedingStates operator+(TSeedingStates A, TSeedingStates B) { return A += B; }
  friend constexpr TSeedingStates operator-(TSeedingStates A, TSeedingStates B) { return A -= B; }
  friend constexpr bool operator==(TSeedingStates A, TSeedingStates B) = default;

private:
  uint8_t FBits = 0;
  static constexpr uint8_t Bit(TSeedingState AState) { return static_cast<uint8_t>(1u << AState); }
};

// A file's priority; a new file has fpNormal, fpSkip leaves it out of the download.
enum TFilePriority : uint8_t {
  fpSkip = 0,
  fpLowest = 1,
  fpLow = 2,
  fpNormal = 3,
  fpHigh = 4,
  fpHighest = 5,
  fpImmediate = 6,
};

// A comment's rating: the number of stars, 0 to 5.
using TRate = uint8_t;
constexpr TRate MaxRate = 5;

// The kinds of peer wire messages, in the order of their wire identifiers 0 to 9 and 20.
enum class TMessageType : uint8_t {
  Choke, Unchoke, Interested, NotInterested, Have, Bitfield, Request, Piece, Cancel, Port, Extended,
};

// The "msg_type" values of ut_metadata and ut_comment.
enum class TMetadataMessageType : uint8_t { Request, Data, Reject };
enum class TCommentMessageType : uint8_t { Request, Response };

// Wire value to enumeration; a value outside the table raises the matching EParse... exception with
// "Invalid value %d".
TMessageType MessageTypeFromWire(int64_t AValue);
TMetadataMessageType MetadataMessageTypeFromWire(int64_t AValue);
TCommentMessageType CommentMessageTypeFromWire(int64_t AValue);
TRate RateFromWire(int64_t AValue);
// A value outside 0..6 leaves ATarget unchanged and returns false.
bool FilePriorityFromWire(int64_t AValue, TFilePriority& ATarget);

// Enumeration to wire value.
uint8_t MessageTypeToWire(TMessageType AType);
inline uint8_t MetadataMessageTypeToWire(TMetadataMessageType AType) { return static_cast<uint8_t>(AType); }
inline uint8_t CommentMessageTypeToWire(TCommentMessageType AType) { return static_cast<uint8_t>(AType); }
inline uint8_t FilePriorityToWire(TFilePriority APriority) { return static_cast<uint8_t>(APriority); }

}  // namespace Bittorrent
