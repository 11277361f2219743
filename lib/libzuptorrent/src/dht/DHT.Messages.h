#pragma once
// KRPC messages (BEP 5): a bencoded dictionary per UDP datagram, a query ("y" = "q"), a response ("r")
// or an error ("e"). A message object wraps its dictionary; accessors read it on demand and raise
// EDHTException when a key is missing or holds a value of the wrong kind.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Basic.Bencoding.h"
#include "Basic.UniString.h"
#include "DHT.NodeID.h"
#include "DHT.h"
#include "Net.h"

namespace DHT {

// KRPC error codes; on the wire 201, 202, 203 and 204.
enum class TErrorCode { ecGenericError, ecServerError, ecProtocolError, ecMethodUnknown };

int64_t ErrorCodeToWire(TErrorCode ACode);

// The "v" value of every message this node builds.
inline const Basic::TUniString ClientVersion = "ZUP!";

class IMessage;
class IQueryMessage;
class IResponseMessage;
using IMessagePtr = std::shared_ptr<IMessage>;
using IQueryMessagePtr = std::shared_ptr<IQueryMessage>;
using IResponseMessagePtr = std::shared_ptr<IResponseMessage>;

// Makes the response object for a query from a received dictionary.
using TResponseCreator =
    std::function<IResponseMessagePtr(const Basic::IBencodedDictionaryPtr&, const IQueryMessagePtr&)>;

class IMessage {
public:
  virtual ~IMessage() = default;
  // Queries: "a"/"id"; responses: "r"/"id"; errors: 0.
  virtual TNodeID GetID() const = 0;
  // "v", empty when absent.
  virtual Basic::TUniString GetClientVersion() const = 0;
  // "y".
  virtual Basic::TUniString GetMessageType() const = 0;
  // "t", empty when absent.
  virtual Basic::TUniString GetTransactionID() const = 0;
  virtual Basic::TUniString Encode() const = 0;
  virtual const Basic::IBencodedDictionaryPtr& GetProperties() const = 0;
  // The hash of the encoded bytes.
  virtual int32_t GetHashCode() const = 0;
};

class IQueryMessage : public virtual IMessage {
public:
  // Set on queries built for sending; empty on received ones.
  virtual TResponseCreator GetResponseCreator() const = 0;
  virtual Basic::IBencodedDictionaryPtr GetArguments() const = 0;
  virtual Basic::TUniString GetQueryName() const = 0;
};

class IResponseMessage : public virtual IMessage {
public:
  virtual Basic::IBencodedDictionaryPtr GetReturnValues() const = 0;
  // The query this answers.
  virtual IQueryMessagePtr GetQueryMessage() const = 0;
};

class IErrorMessage : public virtual IMessage {
public:
  virtual Basic::IBencodedListPtr GetErrorList() const = 0;
  // The first item of "e", as received.
  virtual int64_t GetErrorCode() const = 0;
  // The second item of "e", one character per byte.
  virtual std::string GetMessage() const = 0;
};

class IPing : public virtual IQueryMessage {};

class IFindNode : public virtual IQueryMessage {
public:
  virtual TNodeID GetTarget() const = 0;
};

class IGetPeers : public virtual IQueryMessage {
public:
  virtual TNodeID GetInfoHash() const = 0;
};

class IAnnouncePeer : public virtual IQueryMessage {
public:
  virtual TNodeID GetInfoHash() const = 0;
  virtual uint16_t GetPort() const = 0;
  virtual Basic::TUniString GetToken() const = 0;
  // "implied_port" set and not 0: the peer listens on the port the query came from, not on "port" (a peer
  // behind a NAT does not know its outside port).
  virtual bool GetImpliedPort() const = 0;
};

class IPingResponse : public virtual IResponseMessage {};
class IAnnouncePeerResponse : public virtual IResponseMessage {};

class IFindNodeResponse : public virtual IResponseMessage {
public:
  // "r"/"nodes" (IPv4 nodes), empty when absent.
  virtual Basic::TUniString GetNodes() const = 0;
  // "r"/"nodes6" (IPv6 nodes), empty when absent.
  virtual Basic::TUniString GetNodes6() const = 0;
};

class IGetPeersResponse : public virtual IResponseMessage {
public:
  virtual Basic::TUniString GetToken() const = 0;
  virtual Basic::TUniString GetNodes() const = 0;
  virtual Basic::TUniString GetNodes6() const = 0;
  // "r"/"values", nullptr when absent.
  virtual Basic::IBencodedListPtr GetValues() const = 0;
};

using IErrorMessagePtr = std::shared_ptr<IErrorMessage>;
using IPingPtr = std::shared_ptr<IPing>;
using IFindNodePtr = std::shared_ptr<IFindNode>;
using IGetPeersPtr = std::shared_ptr<IGetPeers>;
using IAnnouncePeerPtr = std::shared_ptr<IAnnouncePeer>;
using IPingResponsePtr = std::shared_ptr<IPingResponse>;
using IFindNodeResponsePtr = std::shared_ptr<IFindNodeResponse>;
using IGetPeersResponsePtr = std::shared_ptr<IGetPeersResponse>;
using IAnnouncePeerResponsePtr = std::shared_ptr<IAnnouncePeerResponse>;

// The node families a find_node or get_peers answer carries ("want": "n4", "n6").
struct TNodeFamilies {
  bool IPv4 = false;
  bool IPv6 = false;
};

// The families AQuery asks nodes of: those its "want" list names; without such a list (or with neither
// "n4" nor "n6" in it), the family AAskerVersion the query came over.
TNodeFamilies WantedFamilies(const IQueryMessage& AQuery, Net::TIPVersion AAskerVersion);

// The compact nodes of an answer by family: IPv4 ones go into "nodes", IPv6 ones into "nodes6". A family
// left out (std::nullopt) gets no key.
struct TAnswerNodes {
  std::optional<std::vector<Basic::TUniString>> Nodes;
  std::optional<std::vector<Basic::TUniString>> Nodes6;
};

class TMessage : public virtual IMessage {
public:
  explicit TMessage(Basic::IBencodedDictionaryPtr AProperties);

  Basic::TUniString GetClientVersion() const override;
  Basic::TUniString GetMessageType() const override;
  Basic::TUniString GetTransactionID() const override;
  Basic::TUniString Encode() const override { return FProperties->Encode(); }
  const Basic::IBencodedDictionaryPtr& GetProperties() const override { return FProperties; }
  int32_t GetHashCode() const override { return Encode().GetHashCode(); }

protected:
  // A message built for sending: "t", "y" and "v" filled in.
  TMessage(const Basic::TUniString& ATransactionID, const Basic::TUniString& AType);

  Basic::IBencodedDictionaryPtr FProperties;
};

class TQueryMessage : public TMessage, public virtual IQueryMessage {
public:
  TNodeID GetID() const override;
  TResponseCreator GetResponseCreator() const override { return FResponseCreator; }
  Basic::IBencodedDictionaryPtr GetArguments() const override;

protected:
  // A received query: only the dictionary is kept.
  explicit TQueryMessage(Basic::IBencodedDictionaryPtr ADict) : TMessage(std::move(ADict)) {}
  // A query for sending from the local identifier AID: the next transaction identifier of AID, "q" =
  // AQueryName and "a" = {"id": AID} plus AArguments.
  TQueryMessage(const TNodeID& AID, const Basic::TUniString& AQueryName, TResponseCreator AResponseCreator);

  void AddArgument(const Basic::TUniString& AKey, const Basic::IBencodedValuePtr& AValue);
  // "want": "n4" and "n6" for the families of AWant.
  void AddWant(const std::optional<TNodeFamilies>& AWant);

private:
  TResponseCreator FResponseCreator;
  Basic::IBencodedDictionaryPtr FArguments;  // the "a" of a query built here
};

class TResponseMessage : public TMessage, public virtual IResponseMessage {
public:
  TResponseMessage(Basic::IBencodedDictionaryPtr ADict, IQueryMessagePtr AQueryMessage)
      : TMessage(std::move(ADict)), FQueryMessage(std::move(AQueryMessage)) {}

  TNodeID GetID() const override;
  Basic::IBencodedDictionaryPtr GetReturnValues() const override;
  IQueryMessagePtr GetQueryMessage() const override { return FQueryMessage; }

protected:
  // A response for sending: "r" = {"id": AID}.
  TResponseMessage(const TNodeID& AID, const Basic::TUniString& ATransactionID);

  void AddReturnValue(const Basic::TUniString& AKey, const Basic::IBencodedValuePtr& AValue);

private:
  IQueryMessagePtr FQueryMessage;
  Basic::IBencodedDictionaryPtr FReturnValues;  // the "r" of a response built here
};

class TErrorMessage : public TMessage, public IErrorMessage {
public:
  // Received: only the dictionary is kept.
  explicit TErrorMessage(Basic::IBencodedDictionaryPtr ADict) : TMessage(std::move(ADict)) {}
  // For sending: "e" = [wire code of AError, AMessage].
  TErrorMessage(TErrorCode AError, const std::string& AMessage, const Basic::TUniString& ATransactionID);

  static std::shared_ptr<TErrorMessage> CreateFromDict(Basic::IBencodedDictionaryPtr ADict) {
    return std::make_shared<TErrorMessage>(std::move(ADict));
  }

  TNodeID GetID() const override { return TNodeID(); }
  Basic::IBencodedListPtr GetErrorList() const override;
  int64_t GetErrorCode() const override;
  std::string GetMessage() const override;
};

class TPing : public TQueryMessage, public IPing {
public:
  static constexpr const char* QueryName = "ping";
  explicit TPing(Basic::IBencodedDictionaryPtr ADict) : TQueryMessage(std::move(ADict)) {}
  explicit TPing(const TNodeID& AID);
  Basic::TUniString GetQueryName() const override { return QueryName; }
};

class TFindNode : public TQueryMessage, public IFindNode {
public:
  static constexpr const char* QueryName = "find_node";
  explicit TFindNode(Basic::IBencodedDictionaryPtr ADict) : TQueryMessage(std::move(ADict)) {}
  // With AWant, "want" asks for the nodes of those families.
  TFindNode(const TNodeID& AID, const TNodeID& ATarget, const std::optional<TNodeFamilies>& AWant = std::nullopt);
  Basic::TUniString GetQueryName() const override { return QueryName; }
  TNodeID GetTarget() const override;
};

class TGetPeers : public TQueryMessage, public IGetPeers {
public:
  static constexpr const char* QueryName = "get_peers";
  explicit TGetPeers(Basic::IBencodedDictionaryPtr ADict) : TQueryMessage(std::move(ADict)) {}
  TGetPeers(const TNodeID& AID, const TNodeID& AInfoHash, const std::optional<TNodeFamilies>& AWant = std::nullopt);
  Basic::TUniString GetQueryName() const override { return QueryName; }
  TNodeID GetInfoHash() const override;
};

class TAnnouncePeer : public TQueryMessage, public IAnnouncePeer {
public:
  static constexpr const char* QueryName = "announce_peer";
  explicit TAnnouncePeer(Basic::IBencodedDictionaryPtr ADict) : TQueryMessage(std::move(ADict)) {}
  TAnnouncePeer(const TNodeID& AID, const TNodeID& AInfoHash, uint16_t APort, const Basic::TUniString& AToken);
  Basic::TUniString GetQueryName() const override { return QueryName; }
  TNodeID GetInfoHash() const override;
  uint16_t GetPort() const override;
  Basic::TUniString GetToken() const override;
  bool GetImpliedPort() const override;
};

class TPingResponse : public TResponseMessage, public IPingResponse {
public:
  using TResponseMessage::TResponseMessage;
  TPingResponse(const TNodeID& AID, const Basic::TUniString& ATransactionID)
      : TResponseMessage(AID, ATransactionID) {}
};

class TAnnouncePeerResponse : public TResponseMessage, public IAnnouncePeerResponse {
public:
  using TResponseMessage::TResponseMessage;
  TAnnouncePeerResponse(const TNodeID& AID, const Basic::TUniString& ATransactionID)
      : TResponseMessage(AID, ATransactionID) {}
};

class TFindNodeResponse : public TResponseMessage, public IFindNodeResponse {
public:
  using TResponseMessage::TResponseMessage;
  // "nodes" and "nodes6": the concatenations of the compact nodes of each family given.
  TFindNodeResponse(const TNodeID& AID, const Basic::TUniString& ATransactionID, const TAnswerNodes& ANodes);
  Basic::TUniString GetNodes() const override;
  Basic::TUniString GetNodes6() const override;
};

class TGetPeersResponse : public TResponseMessage, public IGetPeersResponse {
public:
  using TResponseMessage::TResponseMessage;
  // AValues (compact peers) or the nodes of the families given, not both with content (a node that knows
  // neither answers with both empty); "values" is always written, the node keys of the families given.
  TGetPeersResponse(const TNodeID& ANodeID, const Basic::TUniString& ATransactionID, const Basic::TUniString& AToken,
                    const TAnswerNodes& ANodes, const std::vector<Basic::TUniString>& AValues);
  Basic::TUniString GetToken() const override;
  Basic::TUniString GetNodes() const override;
  Basic::TUniString GetNodes6() const override;
  Basic::IBencodedListPtr GetValues() const override;
};

// The next transaction identifier for queries from AID: a 16-bit counter per local identifier, written
// big-endian, starting at 00 00 and wrapping after FF FF. Process-wide and thread-safe.
Basic::TUniString NextTransactionID(const TNodeID& AID);

}  // namespace DHT
