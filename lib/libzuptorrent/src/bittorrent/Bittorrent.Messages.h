#pragma once
// The messages of the BitTorrent peer wire protocol: how each is encoded onto a connection's byte stream and
// how a stream is cut into messages again. Integers on the wire are big-endian. Every message but the
// handshake is a 4-byte length followed by that many bytes: 0 is a keep-alive, anything else a 1-byte
// identifier and the payload.
//
// The length field comes from the remote side: it is bounded before anything is allocated or awaited, and a
// message whose length does not fit its kind is refused, so a peer can neither make us allocate at will nor
// put the stream out of step.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Basic.UniString.h"
#include "Bittorrent.Bitfield.h"
#include "Bittorrent.Extensions.h"
#include "Bittorrent.h"

namespace Bittorrent {

// A length field that no message of its kind can have (too long for any message, or not the fixed length
// of its kind).
class EParseMessageLengthException : public EParseException {
public:
  using EParseException::EParseException;
};

// The largest block a piece message may carry.
inline constexpr int32_t MaxBlockLength = 128 * 1024;
inline constexpr uint32_t MaxPieceMessageLength = 9 + MaxBlockLength;
// The most pieces a torrent can have: each takes a 20-byte hash in an info dictionary of at most
// MaxMetadataSize bytes. Its bitfield is the longest bitfield message a peer may send.
inline constexpr int32_t MaxPiecesCount = MaxMetadataSize / 20;
inline constexpr uint32_t MaxBitfieldMessageLength = 1 + (MaxPiecesCount + 7) / 8;
// The largest length field accepted for any message: the longer of a piece message with the largest block
// and the bitfield of the largest torrent.
inline constexpr uint32_t MaxMessageLength = std::max(MaxPieceMessageLength, MaxBitfieldMessageLength);
inline constexpr int32_t HandshakeSize = 68;

// The byte stream a message is written to and read from: a connection's socket, or memory.
class IIOHandler {
public:
  virtual ~IIOHandler() = default;
  // Reads exactly ACount bytes or raises (closed stream, time-out, end of data).
  virtual void Read(uint8_t* ABuffer, size_t ACount) = 0;
  // Writes AData whole, in one write.
  virtual void Write(const Basic::TUniString& AData) = 0;
};

// Reads from a byte string held in memory; writes append to another. Reading past the end raises
// EParseException, so a truncated message is an error like any other.
class TMemoryIOHandler : public IIOHandler {
public:
  explicit TMemoryIOHandler(Basic::TUniString AInput = {}) : FInput(std::move(AInput)) {}
  void Read(uint8_t* ABuffer, size_t ACount) override;
  void Write(const Basic::TUniString& AData) override { FOutput += AData; }
  bool AtEnd() const { return FPosition >= static_cast<size_t>(FInput.Len()); }
  size_t Position() const { return FPosition; }
  const Basic::TUniString& Output() const { return FOutput; }

private:
  Basic::TUniString FInput;
  size_t FPosition = 0;
  Basic::TUniString FOutput;
};

class IMessage {
public:
  virtual ~IMessage() = default;
  // The byte count that the connection's counter books for this message.
  virtual uint32_t GetMessageSize() const = 0;
  // The whole message as it goes on the wire.
  virtual Basic::TUniString Encode() const = 0;
  // Writes Encode() in one write.
  virtual void WriteTo(IIOHandler& AIOHandler) const = 0;
};
using IMessagePtr = std::shared_ptr<IMessage>;

class IFixedMessage : public virtual IMessage {
public:
  virtual TMessageType GetMessageType() const = 0;
};
using IFixedMessagePtr = std::shared_ptr<IFixedMessage>;

class IChokeMessage : public virtual IFixedMessage {};
class IUnchokeMessage : public virtual IFixedMessage {};
class IInterestedMessage : public virtual IFixedMessage {};
class INotInterestedMessage : public virtual IFixedMessage {};

class IHaveMessage : public virtual IFixedMessage {
public:
  virtual int32_t GetPieceIndex() const = 0;
};

class IBitfieldMessage : public virtual IFixedMessage {
public:
  virtual const TBitField& GetBitfield() const = 0;
};

class IRequestMessage : public virtual IFixedMessage {
public:
  virtual int32_t GetPieceIndex() const = 0;
  virtual int32_t GetOffset() const = 0;
  virtual int32_t GetSize() const = 0;
};

class ICancelMessage : public virtual IFixedMessage {
public:
  virtual int32_t GetPieceIndex() const = 0;
  virtual int32_t GetOffset() const = 0;
  virtual int32_t GetSize() const = 0;
};

class IPieceMessage : public virtual IFixedMessage {
public:
  virtual int32_t GetPieceIndex() const = 0;
  virtual int32_t GetOffset() const = 0;
  // The block's bytes where they lie, valid as long as the message.
  virtual std::span<const uint8_t> GetBlockBytes() const = 0;
  // The block as a string of its own (a copy when the message refers to part of a larger buffer).
  virtual Basic::TUniString GetBlock() const = 0;
};

// Fast extension: a hint that the sender would serve this piece well (it has it in its cache, say).
class ISuggestPieceMessage : public virtual IFixedMessage {
public:
  virtual int32_t GetPieceIndex() const = 0;
};

// Fast extension: in place of a bitfield, the sender has every piece (HaveAll) or none (HaveNone).
class IHaveAllMessage : public virtual IFixedMessage {};
class IHaveNoneMessage : public virtual IFixedMessage {};

// Fast extension: the sender will not serve our request for this block.
class IRejectRequestMessage : public virtual IFixedMessage {
public:
  virtual int32_t GetPieceIndex() const = 0;
  virtual int32_t GetOffset() const = 0;
  virtual int32_t GetSize() const = 0;
};

// Fast extension: the sender serves requests for this piece even while it chokes us.
class IAllowedFastMessage : public virtual IFixedMessage {
public:
  virtual int32_t GetPieceIndex() const = 0;
};

class IPortMessage : public virtual IFixedMessage {
public:
  virtual uint16_t GetPort() const = 0;
};

class IExtensionMessage : public virtual IFixedMessage {
public:
  // The payload as an extension object: the one it was built from, else decoded from the bytes on the first
  // call (identifier 0 a handshake, n the n-th registered kind; nullptr for an identifier without a kind).
  // Decoding errors raise here.
  virtual IExtensionPtr GetExtension() const = 0;
  virtual uint8_t GetMessageID() const = 0;
  virtual const Basic::TUniString& GetMessageData() const = 0;
};

class IKeepAliveMessage : public virtual IMessage {
public:
  virtual const Basic::TUniString& GetData() const = 0;
};

class IHandshakeMessage : public virtual IMessage {
public:
  virtual const Basic::TUniString& GetInfoHash() const = 0;
  virtual const Basic::TUniString& GetPeerID() const = 0;
  // The 8 reserved bytes.
  virtual const Basic::TUniString& GetFlags() const = 0;
  virtual bool GetSupportsDHT() const = 0;
  virtual bool GetSupportsExtended() const = 0;
  virtual bool GetSupportsFastPeer() const = 0;
};
using IHandshakeMessagePtr = std::shared_ptr<IHandshakeMessage>;

class TMessage : public virtual IMessage {
public:
  void WriteTo(IIOHandler& AIOHandler) const override { AIOHandler.Write(Encode()); }
};

class TFixedMessage : public TMessage, public virtual IFixedMessage {
public:
  uint32_t GetMessageSize() const override { return GetLength(); }
  Basic::TUniString Encode() const override;
  // The value of the length field: 1 + payload length.
  uint32_t GetLength() const { return 1 + PayloadLength(); }

  // Reads exactly one message (a handshake when AHandshake is set) from AIOHandler. Raises
  // EParseMessageLengthException for a length field that no message of its kind can have (checked before
  // the rest is read), EParseMessageIDException for an unknown identifier, an assertion failure for a
  // malformed handshake, and whatever AIOHandler raises.
  static IMessagePtr ParseMessage(IIOHandler& AIOHandler, bool AHandshake);

protected:
  virtual uint32_t PayloadLength() const = 0;
  // Appends the payload (after the length and the identifier); none by default.
  virtual void EncodePayload(Basic::TUniString&) const {}
};

// The payload-less messages.
class TAtomicMessage : public TFixedMessage {
protected:
  uint32_t PayloadLength() const override { return 0; }
};

template <TMessageType AType, typename AInterface>
class TAtomicMessageOf : public TAtomicMessage, public AInterface {
public:
  TMessageType GetMessageType() const override { return AType; }
};

using TChokeMessage = TAtomicMessageOf<TMessageType::Choke, IChokeMessage>;
using TUnchokeMessage = TAtomicMessageOf<TMessageType::Unchoke, IUnchokeMessage>;
using TInterestedMessage = TAtomicMessageOf<TMessageType::Interested, IInterestedMessage>;
using TNotInterestedMessage = TAtomicMessageOf<TMessageType::NotInterested, INotInterestedMessage>;
using THaveAllMessage = TAtomicMessageOf<TMessageType::HaveAll, IHaveAllMessage>;
using THaveNoneMessage = TAtomicMessageOf<TMessageType::HaveNone, IHaveNoneMessage>;

// Have, suggest piece and allowed fast: a piece index alone.
template <TMessageType AType, typename AInterface>
class TPieceIndexMessage : public TFixedMessage, public AInterface {
public:
  explicit TPieceIndexMessage(int32_t APieceIndex) : FPieceIndex(APieceIndex) {}
  TMessageType GetMessageType() const override { return AType; }
  int32_t GetPieceIndex() const override { return FPieceIndex; }

protected:
  uint32_t PayloadLength() const override { return 4; }
  void EncodePayload(Basic::TUniString& AOut) const override;

private:
  int32_t FPieceIndex;
};

using THaveMessage = TPieceIndexMessage<TMessageType::Have, IHaveMessage>;
using TSuggestPieceMessage = TPieceIndexMessage<TMessageType::SuggestPiece, ISuggestPieceMessage>;
using TAllowedFastMessage = TPieceIndexMessage<TMessageType::AllowedFast, IAllowedFastMessage>;

class TBitfieldMessage : public TFixedMessage, public IBitfieldMessage {
public:
  explicit TBitfieldMessage(TBitField ABitfield);
  TMessageType GetMessageType() const override { return TMessageType::Bitfield; }
  const TBitField& GetBitfield() const override { return FBitfield; }

protected:
  uint32_t PayloadLength() const override { return static_cast<uint32_t>(FWire.Len()); }
  void EncodePayload(Basic::TUniString& AOut) const override { AOut += FWire; }

private:
  TBitField FBitfield;
  Basic::TUniString FWire;
};

// Request, cancel and reject request: a block named by piece, offset and size.
template <TMessageType AType, typename AInterface>
class TBlockMessage : public TFixedMessage, public AInterface {
public:
  TBlockMessage(int32_t APieceIndex, int32_t AOffset, int32_t ASize)
      : FPieceIndex(APieceIndex), FOffset(AOffset), FSize(ASize) {}
  TMessageType GetMessageType() const override { return AType; }
  int32_t GetPieceIndex() const override { return FPieceIndex; }
  int32_t GetOffset() const override { return FOffset; }
  int32_t GetSize() const override { return FSize; }

protected:
  uint32_t PayloadLength() const override { return 12; }
  void EncodePayload(Basic::TUniString& AOut) const override;

private:
  int32_t FPieceIndex;
  int32_t FOffset;
  int32_t FSize;
};

using TRequestMessage = TBlockMessage<TMessageType::Request, IRequestMessage>;
using TCancelMessage = TBlockMessage<TMessageType::Cancel, ICancelMessage>;
using TRejectRequestMessage = TBlockMessage<TMessageType::RejectRequest, IRejectRequestMessage>;

class TPieceMessage : public TFixedMessage, public IPieceMessage {
public:
  TPieceMessage(int32_t APieceIndex, int32_t AOffset, Basic::TUniString ABlock)
      : FPieceIndex(APieceIndex), FOffset(AOffset), FBlockSize(ABlock.Len()), FBuffer(std::move(ABlock)) {}
  // The block of ABlockSize bytes at ABlockStart of ABuffer, which the message holds rather than copy (a
  // served block taken from its cached piece).
  TPieceMessage(int32_t APieceIndex, int32_t AOffset, Basic::TUniString ABuffer, int32_t ABlockStart, int32_t ABlockSize);
  TMessageType GetMessageType() const override { return TMessageType::Piece; }
  int32_t GetPieceIndex() const override { return FPieceIndex; }
  int32_t GetOffset() const override { return FOffset; }
  std::span<const uint8_t> GetBlockBytes() const override {
    return {FBuffer.Data(FBlockStart), static_cast<size_t>(FBlockSize)};
  }
  Basic::TUniString GetBlock() const override;
  // EncodePieceHeader and the block.
  Basic::TUniString Encode() const override;

  // The payload before the block: piece index and offset.
  static constexpr uint32_t FieldBytes = 8;

protected:
  uint32_t PayloadLength() const override { return FieldBytes + static_cast<uint32_t>(FBlockSize); }

private:
  int32_t FPieceIndex;
  int32_t FOffset;
  int32_t FBlockStart = 0;
  int32_t FBlockSize;
  Basic::TUniString FBuffer;
};

// The bytes of a piece message before its block (length, identifier, piece index and offset): a writer that
// refers to the block rather than copy it sends these and then the block.
Basic::TUniString EncodePieceHeader(const IPieceMessage& AMessage);

class TPortMessage : public TFixedMessage, public IPortMessage {
public:
  explicit TPortMessage(uint16_t APort) : FPort(APort) {}
  TMessageType GetMessageType() const override { return TMessageType::Port; }
  uint16_t GetPort() const override { return FPort; }

protected:
  uint32_t PayloadLength() const override { return 2; }
  void EncodePayload(Basic::TUniString& AOut) const override;

private:
  uint16_t FPort;
};

class TExtensionMessage : public TFixedMessage, public IExtensionMessage {
public:
  // Raw payload bytes, decoded on demand.
  TExtensionMessage(uint8_t AMessageID, Basic::TUniString AExtendedMsgData);
  // An extension object: its encoding is the payload.
  TExtensionMessage(uint8_t AMessageID, IExtensionPtr AExtendedMsg);

  TMessageType GetMessageType() const override { return TMessageType::Extended; }
  IExtensionPtr GetExtension() const override;
  uint8_t GetMessageID() const override { return FMessageID; }
  const Basic::TUniString& GetMessageData() const override { return FMessageData; }

protected:
  uint32_t PayloadLength() const override { return 1 + static_cast<uint32_t>(FMessageData.Len()); }
  void EncodePayload(Basic::TUniString& AOut) const override;

private:
  uint8_t FMessageID;
  Basic::TUniString FMessageData;
  // Decoded by the first GetExtension; a message is read by one thread (its peer's sync task).
  mutable IExtensionPtr FExtendedMsg;
};

class TKeepAliveMessage : public TMessage, public IKeepAliveMessage {
public:
  uint32_t GetMessageSize() const override { return 1; }
  Basic::TUniString Encode() const override;
  const Basic::TUniString& GetData() const override { return FDmmy; }

private:
  Basic::TUniString FDmmy;
};

class THandshakeMessage : public TMessage, public IHandshakeMessage {
public:
  static constexpr std::string_view ProtocolName = "BitTorrent protocol";

  // AInfoHash and APeerID must be 20 bytes; the reserved bytes are 0 but for the three bits asked for.
  THandshakeMessage(const Basic::TUniString& AInfoHash, const Basic::TUniString& APeerID, bool AEnableDHT,
                    bool AEnableFastPeer, bool AEnableExtended);
  // A handshake as read: the reserved bytes as they came.
  THandshakeMessage(Basic::TUniString AInfoHash, Basic::TUniString AFlags, Basic::TUniString APeerID);
  // Reads the 68 bytes of a handshake; a wrong protocol length or name is an assertion failure.
  static IHandshakeMessagePtr Parse(IIOHandler& AIOHandler);

  uint32_t GetMessageSize() const override { return HandshakeSize; }
  Basic::TUniString Encode() const override;
  const Basic::TUniString& GetInfoHash() const override { return FInfoHash; }
  const Basic::TUniString& GetPeerID() const override { return FPeerID; }
  const Basic::TUniString& GetFlags() const override { return FFlags; }
  bool GetSupportsDHT() const override { return FlagSet(7, 0x01); }
  bool GetSupportsExtended() const override { return FlagSet(5, 0x10); }
  bool GetSupportsFastPeer() const override { return FlagSet(7, 0x04); }

private:
  bool FlagSet(int32_t AByte, uint8_t AMask) const { return FFlags.Len() > AByte && (FFlags[AByte] & AMask) != 0; }

  Basic::TUniString FInfoHash;
  Basic::TUniString FFlags;
  Basic::TUniString FPeerID;
};

}  // namespace Bittorrent
