#pragma once
// Payloads of the extension protocol carried inside the extended peer message: the extension handshake,
// ut_metadata (the info dictionary in 16 KiB pieces), ut_comment (user comments about a torrent) and ut_pex
// (peer exchange: the peers a sender gained and lost since its last message), and the process-wide registry
// of supported extensions whose order fixes the identifiers we announce.
//
// Every payload comes from a stranger: decoding checks every key it reads (kind, presence, range) and raises
// on anything else, so a malformed payload ends the peer's sync with an error and never a crash.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Basic.Bencoding.h"
#include "Basic.UniString.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.h"

namespace Bittorrent {

class EExtensionException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

class EUnsupportedExtensionException : public EExtensionException {
public:
  using EExtensionException::EExtensionException;
};

// Size of one ut_metadata piece of the info dictionary.
inline constexpr int32_t MetadataPieceSize = 16384;
// The largest info dictionary a peer may announce: that of the largest torrent file we accept.
inline constexpr int32_t MaxMetadataSize = static_cast<int32_t>(TMetafile::MaxFileSize);

class IExtension {
public:
  virtual ~IExtension() = default;
  // The payload bytes that follow the extended message identifier.
  virtual Basic::TUniString Encode() const = 0;
  virtual int32_t GetSize() const = 0;
  // The name under which the extension is registered ("ut_metadata", ...).
  virtual std::string GetSupportName() const = 0;
};
using IExtensionPtr = std::shared_ptr<IExtension>;

// Extension name to the identifier that the sender of a handshake assigned to it.
using TExtensionSupports = std::map<std::string, uint8_t>;

class IExtensionHandshake : public virtual IExtension {
public:
  // "v" as text, one character per byte; "unknown" without it.
  virtual std::u16string GetClientVersion() const = 0;
  // "p", 0 without it.
  virtual uint16_t GetPort() const = 0;
  // "metadata_size", 0 without it.
  virtual int32_t GetMetadataSize() const = 0;
  // "reqq": how many requests the sender keeps queued for one peer; 0 without it (or below 1).
  virtual int32_t GetRequestQueueSize() const = 0;
  // The "m" dictionary; empty without it.
  virtual const TExtensionSupports& GetSupports() const = 0;
};
using IExtensionHandshakePtr = std::shared_ptr<IExtensionHandshake>;

class IUTExtension : public virtual IExtension {};

class IExtensionMetadata : public virtual IUTExtension {
public:
  virtual TMetadataMessageType GetMessageType() const = 0;
  virtual int32_t GetPiece() const = 0;
  // "total_size" of a data message, 0 otherwise.
  virtual int32_t GetTotalSize() const = 0;
  // The piece bytes of a data message, empty otherwise.
  virtual const Basic::TUniString& GetPieceData() const = 0;
};
using IExtensionMetadataPtr = std::shared_ptr<IExtensionMetadata>;

class IExtensionCommentItem {
public:
  virtual ~IExtensionCommentItem() = default;
  virtual std::u16string GetOwner() const = 0;
  virtual std::u16string GetText() const = 0;
  virtual uint8_t GetLike() const = 0;
  virtual uint32_t GetTimeStamp() const = 0;
};
using IExtensionCommentItemPtr = std::shared_ptr<IExtensionCommentItem>;

class IExtensionCommentItemAccess {
public:
  virtual ~IExtensionCommentItemAccess() = default;
  virtual Basic::IBencodedDictionaryPtr GetCommentDict() const = 0;
};

class IExtensionComment : public virtual IUTExtension {
public:
  virtual TCommentMessageType GetMessageType() const = 0;
  // "num" of a request; 0 for a response.
  virtual int32_t GetNum() const = 0;
  // "filter" of a request; empty for a response.
  virtual Basic::TUniString GetFilter() const = 0;
  virtual const std::vector<IExtensionCommentItemPtr>& GetComments() const = 0;
};
using IExtensionCommentPtr = std::shared_ptr<IExtensionComment>;

// One peer of a peer-exchange list: IPv4 or IPv6 address as text, listen port and the sender's flags about it.
struct TPexPeer {
  std::string Host;
  uint16_t Port = 0;
  uint8_t Flags = 0;
  bool operator==(const TPexPeer& AOther) const { return Host == AOther.Host && Port == AOther.Port; }
};

// Flags of "added.f".
inline constexpr uint8_t PexFlagSeed = 0x02;         // the peer has every piece
inline constexpr uint8_t PexFlagUtp = 0x04;          // the peer speaks uTP (and prefers it)
inline constexpr uint8_t PexFlagHolepunch = 0x08;    // the peer speaks ut_holepunch
inline constexpr uint8_t PexFlagConnectable = 0x10;  // the sender reached it by dialling its listen port

class IExtensionPex : public virtual IUTExtension {
public:
  // "added" with the flags of "added.f" (0 where missing), then "added6" with those of "added6.f"; at most
  // MaxPeers of each, later entries are ignored, and so are addresses no peer can have.
  virtual const std::vector<TPexPeer>& GetAdded() const = 0;
  // "dropped", then "dropped6", flags 0; at most MaxPeers of each.
  virtual const std::vector<TPexPeer>& GetDropped() const = 0;
};
using IExtensionPexPtr = std::shared_ptr<IExtensionPex>;

// Builds a received extension of one registered kind from its payload bytes.
using TExtensionFactory = std::function<IExtensionPtr(const Basic::TUniString& AData)>;

class TExtension : public virtual IExtension {
public:
  int32_t GetSize() const override { return Encode().Len(); }
  std::string GetSupportName() const override { return GetClassSupportName(); }
  virtual std::string GetClassSupportName() const = 0;

  // Appends a kind to the registry; its identifier is its 1-based position. "ut_metadata", "ut_comment",
  // "ut_pex" and "ut_holepunch" are registered first, in that order.
  static void AddExtension(const std::string& AName, TExtensionFactory AFactory);
  template <typename T>
  static void AddExtension() {
    AddExtension(T::ClassSupportName, [](const Basic::TUniString& AData) { return std::make_shared<T>(AData); });
  }
  // The registered names in registration order.
  static std::vector<std::string> RegisteredNames();
  // The identifier we announce for AName, 0 when it is not registered.
  static uint8_t RegisteredID(const std::string& AName);
  // A received extension payload: identifier 0 is a handshake, n the n-th registered kind; nullptr for an
  // identifier without a kind.
  static IExtensionPtr Decode(uint8_t AMessageID, const Basic::TUniString& AData);

protected:
  // The leading dictionary of a payload (bytes after it are left to the caller); APosition receives the
  // offset just past it. A payload that is not a non-empty dictionary is an assertion failure.
  static Basic::IBencodedDictionaryPtr ParseLeadingDictionary(const Basic::TUniString& AData,
                                                              int32_t* APosition = nullptr);
};

class TExtensionHandshake : public TExtension, public IExtensionHandshake {
public:
  // The requests of one peer we take queued ("reqq"). A client keeps about as many outstanding as this
  // allows (libtorrent up to 500): at 16 KiB a block, 1024 are 16 MiB in flight, enough that a fast peer's
  // pipe stays full while our side waits for a core.
  static constexpr int32_t OurRequestQueueSize = 1024;

  // Our handshake: every registered kind under its identifier, client version, listen port, request queue
  // depth OurRequestQueueSize and the size of the info dictionary (0 while it is unknown).
  TExtensionHandshake(std::u16string_view AClientVersion, uint16_t APort, int32_t AMetadataSize);
  explicit TExtensionHandshake(const Basic::TUniString& AData);

  Basic::TUniString Encode() const override { return FMessageDict->Encode(); }
  std::string GetClassSupportName() const override;
  std::u16string GetClientVersion() const override;
  uint16_t GetPort() const override;
  int32_t GetMetadataSize() const override;
  int32_t GetRequestQueueSize() const override;
  const TExtensionSupports& GetSupports() const override { return FSupports; }

private:
  Basic::IBencodedDictionaryPtr FMessageDict;
  TExtensionSupports FSupports;
};

class TUTExtension : public TExtension, public virtual IUTExtension {
public:
  Basic::TUniString Encode() const override { return FMessageDict->Encode(); }

protected:
  TUTExtension() = default;
  Basic::IBencodedDictionaryPtr FMessageDict;
};

class TExtensionMetadata : public TUTExtension, public IExtensionMetadata {
public:
  static constexpr const char* ClassSupportName = "ut_metadata";

  // A request or a reject.
  TExtensionMetadata(TMetadataMessageType AMessageType, int32_t APiece);
  // A data message: piece APiece of an info dictionary of ATotalSize bytes.
  TExtensionMetadata(TMetadataMessageType AMessageType, int32_t APiece, const Basic::TUniString& APieceData,
                     int32_t ATotalSize);
  explicit TExtensionMetadata(const Basic::TUniString& AData);

  Basic::TUniString Encode() const override;
  std::string GetClassSupportName() const override { return ClassSupportName; }
  TMetadataMessageType GetMessageType() const override { return FMessageType; }
  int32_t GetPiece() const override { return FPiece; }
  int32_t GetTotalSize() const override { return FTotalSize; }
  const Basic::TUniString& GetPieceData() const override { return FPieceData; }

private:
  TMetadataMessageType FMessageType;
  int32_t FPiece = 0;
  int32_t FTotalSize = 0;
  Basic::TUniString FPieceData;
};

class TExtensionCommentItem : public IExtensionCommentItem, public IExtensionCommentItemAccess {
public:
  // A received item; "owner" and "text" must be strings, "like" and "timestamp" integers in range.
  explicit TExtensionCommentItem(const Basic::IBencodedDictionaryPtr& ADict);
  // An item to send; the texts go out as UTF-8.
  TExtensionCommentItem(std::u16string_view AOwner, std::u16string_view AText, uint8_t ALike, uint32_t ATimeStamp);

  std::u16string GetOwner() const override;
  std::u16string GetText() const override;
  uint8_t GetLike() const override { return FLike; }
  uint32_t GetTimeStamp() const override { return FTimeStamp; }
  Basic::IBencodedDictionaryPtr GetCommentDict() const override { return FCommentDict; }

private:
  Basic::IBencodedDictionaryPtr FCommentDict;
  uint8_t FLike = 0;
  uint32_t FTimeStamp = 0;

  std::u16string TextOf(const char* AKey) const;
};

class TExtensionComment : public TUTExtension, public IExtensionComment {
public:
  static constexpr const char* ClassSupportName = "ut_comment";
  static constexpr int32_t RequestNum = 20;
  static constexpr int32_t FilterSize = 64;

  // A request for 20 comments with an empty (all-zero) filter.
  TExtensionComment();
  // A response carrying AComments.
  explicit TExtensionComment(const std::vector<IExtensionCommentItemPtr>& AComments);
  explicit TExtensionComment(const Basic::TUniString& AData);

  std::string GetClassSupportName() const override { return ClassSupportName; }
  TCommentMessageType GetMessageType() const override { return FMessageType; }
  int32_t GetNum() const override;
  Basic::TUniString GetFilter() const override;
  const std::vector<IExtensionCommentItemPtr>& GetComments() const override { return FComments; }

private:
  TCommentMessageType FMessageType;
  std::vector<IExtensionCommentItemPtr> FComments;
};

class TExtensionPex : public TUTExtension, public IExtensionPex {
public:
  static constexpr const char* ClassSupportName = "ut_pex";
  // The most peers a message carries or is taken from in either list.
  static constexpr size_t MaxPeers = 200;

  // A message to send: IPv4 peers in "added" and "dropped", IPv6 ones in "added6" and "dropped6"; each list
  // longer than MaxPeers is cut.
  TExtensionPex(const std::vector<TPexPeer>& AAdded, const std::vector<TPexPeer>& ADropped);
  // A received message: "added" and "dropped" must be strings of 6-byte entries when present, "added6" and
  // "dropped6" of 18-byte ones.
  explicit TExtensionPex(const Basic::TUniString& AData);

  std::string GetClassSupportName() const override { return ClassSupportName; }
  const std::vector<TPexPeer>& GetAdded() const override { return FAdded; }
  const std::vector<TPexPeer>& GetDropped() const override { return FDropped; }

private:
  std::vector<TPexPeer> FAdded;
  std::vector<TPexPeer> FDropped;

  void ReadPeers();
};

}  // namespace Bittorrent
