/*
 * Builds KRPC messages for sending and reads received ones, both through one bencoded dictionary
 * per message. The constructors that take identifiers write "t", "y", "v" and the query's "a" or
 * the response's "r"; the constructors that take a dictionary only wrap it. Every accessor goes
 * back to the dictionary through the Require helpers, so a malformed received message fails only
 * when a field is read, with EDHTException. Transaction identifiers come from a process-wide
 * counter per local identifier, and CreatorOf gives each sendable query a factory for its matching
 * response class.
 */
#include "DHT.Messages.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace DHT {

using Basic::BencodedDictionary;
using Basic::BencodedInteger;
using Basic::BencodedList;
using Basic::BencodedString;
using Basic::IBencodedDictionary;
using Basic::IBencodedDictionaryPtr;
using Basic::IBencodedInteger;
using Basic::IBencodedList;
using Basic::IBencodedListPtr;
using Basic::IBencodedString;
using Basic::IBencodedValuePtr;
using Basic::TUniString;

namespace {

// FindValueByKey yields null for an absent key; every required read passes through here, so a
// missing key raises EDHTException instead of leaving a null to be dereferenced later.
IBencodedValuePtr RequireValue(const IBencodedDictionaryPtr& ADict, const char* AKey) {
  IBencodedValuePtr value = ADict->FindValueByKey(AKey);
  if (!value) throw EDHTException(Basic::Format("Missing key \"%s\"", AKey));
  return value;
}

template <typename T>
std::shared_ptr<T> RequireAs(const IBencodedDictionaryPtr& ADict, const char* AKey) {
  // A value of another bencoded kind casts to null, which raises a different message than a
  // missing key.
  auto value = std::dynamic_pointer_cast<T>(RequireValue(ADict, AKey));
  if (!value) throw EDHTException(Basic::Format("Key \"%s\" has the wrong type", AKey));
  return value;
}

// A list that is not a dictionary.
IBencodedListPtr RequireList(const IBencodedDictionaryPtr& ADict, const char* AKey) {
  // A dictionary also passes the list cast, so it is rejected separately; otherwise {"a": 1} would
  // be accepted where a list is required.
  IBencodedListPtr list = RequireAs<IBencodedList>(ADict, AKey);
  if (std::dynamic_pointer_cast<IBencodedDictionary>(list))
    throw EDHTException(Basic::Format("Key \"%s\" has the wrong type", AKey));
  return list;
}

TUniString RequireString(const IBencodedDictionaryPtr& ADict, const char* AKey) {
  return RequireAs<IBencodedString>(ADict, AKey)->GetValueRaw();
}

// The string under AKey, empty when absent; a value of another kind is an error.
TUniString OptionalString(const IBencodedDictionaryPtr& ADict, const char* AKey) {
  // Absence yields an empty string, but a present value of the wrong kind still raises through
  // RequireString.
  return ADict->ContainsKey(AKey) ? RequireString(ADict, AKey) : TUniString();
}

// Identifiers, targets and info hashes are exactly 20 bytes on the wire.
TNodeID RequireID(const IBencodedDictionaryPtr& ADict, const char* AKey) {
  const TUniString bytes = RequireString(ADict, AKey);
  // For example, a 19-byte or 21-byte "id" is rejected here rather than reaching TNodeID.
  if (bytes.Len() != TNodeID::ByteSize)
    throw EDHTException(Basic::Format("Key \"%s\" is not a %d-byte identifier", AKey, TNodeID::ByteSize));
  return TNodeID(bytes);
}

IBencodedValuePtr IDValue(const TNodeID& AID) { return BencodedString(AID.AsUniString()); }

// Parts of 26 and 26 bytes give one string of 52 bytes, in the order given; an empty vector gives
// an empty string.
TUniString Concatenate(const std::vector<TUniString>& AParts) {
  TUniString result;
  for (const TUniString& part : AParts) result += part;
  return result;
}

bool HasContent(const std::optional<std::vector<TUniString>>& AParts) {
  // An absent vector, or one holding only empty strings, counts as no content; only the assertion
  // in TGetPeersResponse uses this.
  return AParts && std::any_of(AParts->begin(), AParts->end(), [](const TUniString& APart) { return !APart.Empty(); });
}

// "nodes" and "nodes6" of the families ANodes holds.
void AddAnswerNodes(const TAnswerNodes& ANodes, const std::function<void(const char*, const TUniString&)>& AAdd) {
  // A family whose vector is present but empty still writes its key, with an empty string.
  if (ANodes.Nodes) AAdd("nodes", Concatenate(*ANodes.Nodes));
  if (ANodes.Nodes6) AAdd("nodes6", Concatenate(*ANodes.Nodes6));
}

template <typename TResponse>
TResponseCreator CreatorOf() {
  // The factory captures nothing; it receives the response dictionary and the query it answers
  // when it is called.
  return [](const IBencodedDictionaryPtr& ADict, const IQueryMessagePtr& AQuery) -> IResponseMessagePtr {
    return std::make_shared<TResponse>(ADict, AQuery);
  };
}

}  // namespace

// The mapping relies on the enum's order: ecGenericError (0) gives 201 and ecMethodUnknown (3)
// gives 204.
int64_t ErrorCodeToWire(TErrorCode ACode) { return 201 + static_cast<int64_t>(ACode); }

TNodeFamilies WantedFamilies(const IQueryMessage& AQuery, Net::TIPVersion AAskerVersion) {
  TNodeFamilies result;
  const IBencodedDictionaryPtr arguments = AQuery.GetArguments();
  // The cast is null when "want" is absent or not a list; a dictionary is excluded as in
  // RequireList, and non-string items and unknown names are skipped.
  const auto want = std::dynamic_pointer_cast<IBencodedList>(arguments->FindValueByKey("want"));
  if (want && !std::dynamic_pointer_cast<IBencodedDictionary>(want))
    for (const IBencodedValuePtr& item : want->Childs()) {
      if (!std::dynamic_pointer_cast<IBencodedString>(item)) continue;
      const TUniString name = item->GetValueRaw();
      result.IPv4 = result.IPv4 || name == "n4";
      result.IPv6 = result.IPv6 || name == "n6";
    }
  // For example, "want" = ["n5"] arriving over IPv6 gives IPv6 only, and no "want" over IPv4 gives
  // IPv4 only.
  if (!result.IPv4 && !result.IPv6) (AAskerVersion == Net::TIPVersion::IPv6 ? result.IPv6 : result.IPv4) = true;
  return result;
}

TUniString NextTransactionID(const TNodeID& AID) {
  static std::mutex lock;
  // One entry per distinct local identifier, kept for the life of the process.
  static std::map<TUniString, uint16_t> counters;
  uint16_t value;
  {
    std::lock_guard guard(lock);
    // operator[] creates a new identifier's counter as 0, so its first identifier is 00 00.
    uint16_t& counter = counters[AID.AsUniString()];
    value = counter;
    // The cast wraps 65535 to 0.
    counter = static_cast<uint16_t>(counter + 1);
  }
  TUniString result = TUniString::Create(2);
  // For example, the counter value 258 gives the bytes 01 02.
  result.SetByte(0, static_cast<uint8_t>(value >> 8));
  result.SetByte(1, static_cast<uint8_t>(value));
  return result;
}

// --- TMessage

TMessage::TMessage(IBencodedDictionaryPtr AProperties) : FProperties(std::move(AProperties)) {
  // A wrapped dictionary must exist, because every accessor dereferences FProperties.
  ZT_ASSERT(FProperties);
}

TMessage::TMessage(const TUniString& ATransactionID, const TUniString& AType) : FProperties(BencodedDictionary()) {
  FProperties->Add("t", BencodedString(ATransactionID));
  FProperties->Add("y", BencodedString(AType));
  // Every message built for sending carries ClientVersion.
  FProperties->Add("v", BencodedString(ClientVersion));
}

TUniString TMessage::GetClientVersion() const { return OptionalString(FProperties, "v"); }
// "y" is required because the type decides how a message is read, while "v" and "t" may be absent.
TUniString TMessage::GetMessageType() const { return RequireString(FProperties, "y"); }
TUniString TMessage::GetTransactionID() const { return OptionalString(FProperties, "t"); }

// --- TQueryMessage

TQueryMessage::TQueryMessage(const TNodeID& AID, const TUniString& AQueryName, TResponseCreator AResponseCreator)
    : TMessage(NextTransactionID(AID), "q"),
      FResponseCreator(std::move(AResponseCreator)),
      FArguments(BencodedDictionary()) {
  // "id" is written before any argument that a derived constructor adds.
  FProperties->Add("q", BencodedString(AQueryName));
  FArguments->Add("id", IDValue(AID));
  FProperties->Add("a", FArguments);
}

// FArguments is set only by the sending constructor, so this is called only while building a
// query.
void TQueryMessage::AddArgument(const TUniString& AKey, const IBencodedValuePtr& AValue) {
  FArguments->Add(AKey, AValue);
}

void TQueryMessage::AddWant(const std::optional<TNodeFamilies>& AWant) {
  // With std::nullopt there is no "want"; a TNodeFamilies with both flags false writes an empty
  // list, which WantedFamilies on the receiving side treats like no list.
  if (!AWant) return;
  IBencodedListPtr want = BencodedList();
  if (AWant->IPv4) want->Add(BencodedString(TUniString("n4")));
  if (AWant->IPv6) want->Add(BencodedString(TUniString("n6")));
  AddArgument("want", want);
}

// The accessors read through FProperties rather than FArguments, so they also work on received
// queries.
TNodeID TQueryMessage::GetID() const { return RequireID(GetArguments(), "id"); }

IBencodedDictionaryPtr TQueryMessage::GetArguments() const {
  return RequireAs<IBencodedDictionary>(FProperties, "a");
}

// --- TResponseMessage

TResponseMessage::TResponseMessage(const TNodeID& AID, const TUniString& ATransactionID)
    : TMessage(ATransactionID, "r"), FReturnValues(BencodedDictionary()) {
  FReturnValues->Add("id", IDValue(AID));
  FProperties->Add("r", FReturnValues);
}

void TResponseMessage::AddReturnValue(const TUniString& AKey, const IBencodedValuePtr& AValue) {
  FReturnValues->Add(AKey, AValue);
}

TNodeID TResponseMessage::GetID() const { return RequireID(GetReturnValues(), "id"); }

IBencodedDictionaryPtr TResponseMessage::GetReturnValues() const {
  return RequireAs<IBencodedDictionary>(FProperties, "r");
}

// --- TErrorMessage

TErrorMessage::TErrorMessage(TErrorCode AError, const std::string& AMessage, const TUniString& ATransactionID)
    : TMessage(ATransactionID, "e") {
  IBencodedListPtr list = BencodedList(true);
  list->Add(BencodedInteger(ErrorCodeToWire(AError)));
  list->Add(BencodedString(TUniString(AMessage)));
  FProperties->Add("e", list);
}

IBencodedListPtr TErrorMessage::GetErrorList() const { return RequireList(FProperties, "e"); }

int64_t TErrorMessage::GetErrorCode() const {
  const IBencodedListPtr list = GetErrorList();
  // An empty list, or a first item that is not an integer, raises EDHTException.
  auto code = list->Childs().empty() ? nullptr : std::dynamic_pointer_cast<IBencodedInteger>(list->Childs()[0]);
  if (!code) throw EDHTException("Invalid error code");
  return code->GetValue();
}

std::string TErrorMessage::GetMessage() const {
  const IBencodedListPtr list = GetErrorList();
  // A list with fewer than two items, or a second item that is not a string, raises EDHTException.
  auto text = list->Childs().size() < 2 ? nullptr : std::dynamic_pointer_cast<IBencodedString>(list->Childs()[1]);
  if (!text) throw EDHTException("Invalid error message");
  // The bytes become characters one for one.
  return text->GetValueRaw().AsAnsiString();
}

// --- Queries

TPing::TPing(const TNodeID& AID) : TQueryMessage(AID, QueryName, CreatorOf<TPingResponse>()) {}

TFindNode::TFindNode(const TNodeID& AID, const TNodeID& ATarget, const std::optional<TNodeFamilies>& AWant)
    : TQueryMessage(AID, QueryName, CreatorOf<TFindNodeResponse>()) {
  AddArgument("target", IDValue(ATarget));
  AddWant(AWant);
}

TNodeID TFindNode::GetTarget() const { return RequireID(GetArguments(), "target"); }

TGetPeers::TGetPeers(const TNodeID& AID, const TNodeID& AInfoHash, const std::optional<TNodeFamilies>& AWant)
    : TQueryMessage(AID, QueryName, CreatorOf<TGetPeersResponse>()) {
  AddArgument("info_hash", IDValue(AInfoHash));
  AddWant(AWant);
}

TNodeID TGetPeers::GetInfoHash() const { return RequireID(GetArguments(), "info_hash"); }

TAnnouncePeer::TAnnouncePeer(const TNodeID& AID, const TNodeID& AInfoHash, uint16_t APort, const TUniString& AToken)
    : TQueryMessage(AID, QueryName, CreatorOf<TAnnouncePeerResponse>()) {
  AddArgument("info_hash", IDValue(AInfoHash));
  // The port is written as an integer; GetPort range-checks it when the query is read.
  AddArgument("port", BencodedInteger(APort));
  AddArgument("token", BencodedString(AToken));
}

TNodeID TAnnouncePeer::GetInfoHash() const { return RequireID(GetArguments(), "info_hash"); }

uint16_t TAnnouncePeer::GetPort() const {
  const int64_t port = RequireAs<IBencodedInteger>(GetArguments(), "port")->GetValue();
  // For example, 70000 or -1 raises EDHTException instead of being truncated to 16 bits.
  if (port < 0 || port > 65535) throw EDHTException(Basic::Format("Invalid port %lld", static_cast<long long>(port)));
  return static_cast<uint16_t>(port);
}

TUniString TAnnouncePeer::GetToken() const { return RequireString(GetArguments(), "token"); }

bool TAnnouncePeer::GetImpliedPort() const {
  const IBencodedDictionaryPtr arguments = GetArguments();
  // An absent key means false; a present value that is not an integer raises EDHTException.
  return arguments->ContainsKey("implied_port") &&
         RequireAs<IBencodedInteger>(arguments, "implied_port")->GetValue() != 0;
}

// --- Responses

TFindNodeResponse::TFindNodeResponse(const TNodeID& AID, const TUniString& ATransactionID, const TAnswerNodes& ANodes)
    : TResponseMessage(AID, ATransactionID) {
  // Each family given becomes a string value under "nodes" or "nodes6".
  AddAnswerNodes(ANodes, [this](const char* AKey, const TUniString& AList) { AddReturnValue(AKey, BencodedString(AList)); });
}

TUniString TFindNodeResponse::GetNodes() const { return OptionalString(GetReturnValues(), "nodes"); }
TUniString TFindNodeResponse::GetNodes6() const { return OptionalString(GetReturnValues(), "nodes6"); }

TGetPeersResponse::TGetPeersResponse(const TNodeID& ANodeID, const TUniString& ATransactionID,
                                     const TUniString& AToken, const TAnswerNodes& ANodes,
                                     const std::vector<TUniString>& AValues)
    : TResponseMessage(ANodeID, ATransactionID) {
  // Values and nodes may both be given only when one side has no content.
  ZT_ASSERT_MSG(AValues.empty() || !(HasContent(ANodes.Nodes) || HasContent(ANodes.Nodes6)),
                "Nodes and values are not given together");
  AddReturnValue("token", BencodedString(AToken));
  AddAnswerNodes(ANodes, [this](const char* AKey, const TUniString& AList) { AddReturnValue(AKey, BencodedString(AList)); });
  IBencodedListPtr values = BencodedList();
  for (const TUniString& value : AValues) values->Add(BencodedString(value));
  // "values" is written even when AValues is empty, so a receiver's GetValues then returns an
  // empty list rather than nullptr.
  AddReturnValue("values", values);
}

TUniString TGetPeersResponse::GetToken() const { return OptionalString(GetReturnValues(), "token"); }
TUniString TGetPeersResponse::GetNodes() const { return OptionalString(GetReturnValues(), "nodes"); }
TUniString TGetPeersResponse::GetNodes6() const { return OptionalString(GetReturnValues(), "nodes6"); }

IBencodedListPtr TGetPeersResponse::GetValues() const {
  const IBencodedDictionaryPtr values = GetReturnValues();
  // An absent "values" gives nullptr; a present one that is a dictionary or not a list raises
  // EDHTException.
  return values->ContainsKey("values") ? RequireList(values, "values") : nullptr;
}

}  // namespace DHT
