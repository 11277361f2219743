/*
 * Encodes and decodes the extension-protocol messages a peer connection exchanges: the extension
 * handshake and the metadata, comment and peer-exchange messages, each a bencoded dictionary. A
 * process-wide registry lists the message kinds in order. A kind's position plus one is the
 * identifier we advertise in the handshake's "m" dictionary and the one Decode maps back to a
 * factory; 0 is kept for the handshake itself. Each message type keeps the dictionary it was built
 * or parsed from and answers its getters from it, so building and parsing use the same keys.
 * Values from a peer are checked on the way in: a missing required key, a value of the wrong kind
 * or an out-of-range integer fails an assertion, while optional keys fall back to defaults.
 */
#include "Bittorrent.Extensions.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include "Bittorrent.Holepunch.h"
#include "DHT.Peer.h"
#include "Net.h"

namespace Bittorrent {

using namespace Basic;

namespace {

// Registered extension kinds, in registration order; created with the kinds this engine supports.
struct TExtensionRegistry {
  // The four built-in kinds come first, so they hold identifiers 1 to 4 in this order; kinds added
  // through AddExtension follow them.
  TExtensionRegistry() {
    FKinds.emplace_back(TExtensionMetadata::ClassSupportName,
                        [](const TUniString& AData) { return std::make_shared<TExtensionMetadata>(AData); });
    FKinds.emplace_back(TExtensionComment::ClassSupportName,
                        [](const TUniString& AData) { return std::make_shared<TExtensionComment>(AData); });
    FKinds.emplace_back(TExtensionPex::ClassSupportName,
                        [](const TUniString& AData) { return std::make_shared<TExtensionPex>(AData); });
    FKinds.emplace_back(TExtensionHolepunch::ClassSupportName,
                        [](const TUniString& AData) { return std::make_shared<TExtensionHolepunch>(AData); });
  }
  // Every read and every append of FKinds below takes this lock.
  std::mutex FLock;
  // Entries are only appended, never removed or reordered, so an identifier once handed out keeps
  // naming the same kind.
  std::vector<std::pair<std::string, TExtensionFactory>> FKinds;
};

// A function-local static is built on first use, and C++11 makes that thread-safe, so the built-in
// kinds are there before any registration or lookup.
TExtensionRegistry& Registry() {
  static TExtensionRegistry registry;
  return registry;
}

// The value under AKey, which must be of kind T when present; nullptr when absent.
template <typename T>
std::shared_ptr<T> Find(const IBencodedDictionaryPtr& ADict, const char* AKey) {
  IBencodedValuePtr value = ADict->FindValueByKey(AKey);
  if (!value) return nullptr;
  auto typed = std::dynamic_pointer_cast<T>(value);
  ZT_ASSERT(typed);
  return typed;
}

// Like Find, but the key must be present: an absent key fails the assertion just as a value of the
// wrong kind does.
template <typename T>
std::shared_ptr<T> Require(const IBencodedDictionaryPtr& ADict, const char* AKey) {
  auto value = Find<T>(ADict, AKey);
  ZT_ASSERT(value);
  return value;
}

// Both bounds are inclusive; a value outside them is reported through AssertionFailure with the
// value and the key in the message.
void CheckRange(int64_t AValue, int64_t AMin, int64_t AMax, const char* AKey) {
  if (AValue < AMin || AValue > AMax)
    AssertionFailure(Format("Value %lld of \"%s\" out of range", static_cast<long long>(AValue), AKey).c_str(),
                     __FILE__, __LINE__);
}

// The integer under AKey within [AMin, AMax]; ADefault when absent.
int64_t IntegerOr(const IBencodedDictionaryPtr& ADict, const char* AKey, int64_t AMin, int64_t AMax,
                  int64_t ADefault) {
  auto value = Find<IBencodedInteger>(ADict, AKey);
  if (!value) return ADefault;
  CheckRange(value->GetValue(), AMin, AMax, AKey);
  return value->GetValue();
}

int64_t RequireInteger(const IBencodedDictionaryPtr& ADict, const char* AKey, int64_t AMin, int64_t AMax) {
  int64_t value = Require<IBencodedInteger>(ADict, AKey)->GetValue();
  CheckRange(value, AMin, AMax, AKey);
  return value;
}

// The upper bound for values that are then cast into int32_t fields, so those casts never wrap.
constexpr int64_t MaxInt32 = std::numeric_limits<int32_t>::max();

}  // namespace

// --- TExtension ---

void TExtension::AddExtension(const std::string& AName, TExtensionFactory AFactory) {
  TExtensionRegistry& registry = Registry();
  std::lock_guard lock(registry.FLock);
  // At most 255 kinds, so the last kind's identifier, which equals the count, still fits the
  // uint8_t that RegisteredID and the handshake give out.
  ZT_ASSERT(registry.FKinds.size() < 255);
  registry.FKinds.emplace_back(AName, std::move(AFactory));
}

// In registration order, which the outgoing extension handshake turns into identifiers 1, 2 and so
// on.
std::vector<std::string> TExtension::RegisteredNames() {
  TExtensionRegistry& registry = Registry();
  std::lock_guard lock(registry.FLock);
  std::vector<std::string> names;
  for (const auto& kind : registry.FKinds) names.push_back(kind.first);
  return names;
}

uint8_t TExtension::RegisteredID(const std::string& AName) {
  TExtensionRegistry& registry = Registry();
  std::lock_guard lock(registry.FLock);
  auto it = std::find_if(registry.FKinds.begin(), registry.FKinds.end(),
                         [&](const auto& AKind) { return AKind.first == AName; });
  // 0 means not registered. A found kind gets its index plus one, so the third kind gets 3.
  return it == registry.FKinds.end() ? 0 : static_cast<uint8_t>(it - registry.FKinds.begin() + 1);
}

IExtensionPtr TExtension::Decode(uint8_t AMessageID, const TUniString& AData) {
  // Identifier 0 is the extension handshake, which has no entry in the registry.
  if (AMessageID == 0) return std::make_shared<TExtensionHandshake>(AData);
  TExtensionFactory factory;
  {
    TExtensionRegistry& registry = Registry();
    std::lock_guard lock(registry.FLock);
    // An identifier past the registered kinds gives nullptr, not an exception, and the caller
    // decides what an unknown message means.
    if (AMessageID > registry.FKinds.size()) return nullptr;
    // The factory is copied out under the lock and called after the lock is released, so a factory
    // that consults the registry itself does not block on this non-recursive mutex.
    factory = registry.FKinds[AMessageID - 1].second;
  }
  return factory(AData);
}

// Parses the bencoded value at the start of AData as a dictionary. When APosition is not null, it
// receives the position the parser's callback reported, and the caller reads any bytes that follow
// from there.
IBencodedDictionaryPtr TExtension::ParseLeadingDictionary(const TUniString& AData, int32_t* APosition) {
  int32_t end = 0;
  // The callback keeps the position it is given and returns false; TExtensionMetadata takes that
  // kept position as the start of its piece bytes.
  IBencodedBasePtr root = BencodeParse(AData, false, [&end](int32_t APos, const IBencodedValuePtr&) {
    end = APos;
    return false;
  });
  // The input must start with a dictionary that holds at least one entry; an empty dictionary or
  // any other kind of value fails these assertions.
  ZT_ASSERT(root && !root->Childs().empty());
  auto dict = std::dynamic_pointer_cast<IBencodedDictionary>(root->Childs().front());
  ZT_ASSERT(dict && !dict->Childs().empty());
  if (APosition) *APosition = end;
  return dict;
}

// --- TExtensionHandshake ---

TExtensionHandshake::TExtensionHandshake(std::u16string_view AClientVersion, uint16_t APort, int32_t AMetadataSize)
    : FMessageDict(BencodedDictionary(true)) {
  // Advertises each registered kind under the identifier RegisteredID and Decode use for it, so a
  // peer addressing us by these identifiers reaches a kind Decode can build.
  IBencodedDictionaryPtr supports = BencodedDictionary(true);
  std::vector<std::string> names = RegisteredNames();
  for (size_t i = 0; i < names.size(); ++i) {
    supports->Add(TUniString(names[i]), BencodedInteger(static_cast<int64_t>(i + 1)));
    // FSupports gets the same name-to-identifier map, so a handshake we build carries the same
    // mapping as one we parse.
    FSupports[names[i]] = static_cast<uint8_t>(i + 1);
  }
  FMessageDict->Add(TUniString("m"), supports);
  FMessageDict->Add(TUniString("v"), BencodedString(AClientVersion));
  FMessageDict->Add(TUniString("p"), BencodedInteger(APort));
  FMessageDict->Add(TUniString("reqq"), BencodedInteger(OurRequestQueueSize));
  FMessageDict->Add(TUniString("metadata_size"), BencodedInteger(AMetadataSize));
}

// A peer's handshake: the names it maps in "m" become FSupports, and a handshake without "m"
// supports none.
TExtensionHandshake::TExtensionHandshake(const TUniString& AData) : FMessageDict(ParseLeadingDictionary(AData)) {
  auto m = Find<IBencodedDictionary>(FMessageDict, "m");
  if (!m) return;
  for (const IBencodedValuePtr& child : m->Childs()) {
    auto pair = std::dynamic_pointer_cast<IBencodeDictPair>(child);
    // Each entry of "m" must pair a string key with an integer value; anything else fails the
    // assertion.
    ZT_ASSERT(pair && pair->IsFull());
    auto key = std::dynamic_pointer_cast<IBencodedString>(pair->Key());
    auto id = std::dynamic_pointer_cast<IBencodedInteger>(pair->Value());
    ZT_ASSERT(key && id);
    // 0 disables an extension; an identifier that does not fit a byte names nothing we could address.
    if (id->GetValue() < 1 || id->GetValue() > 255) continue;
    FSupports.emplace(key->GetValueRaw().AsAnsiString(), static_cast<uint8_t>(id->GetValue()));
  }
}

std::string TExtensionHandshake::GetClassSupportName() const {
  // The handshake is no registered kind and travels under identifier 0, so it has no support name
  // to give.
  throw EUnsupportedExtensionException("Cant use TExtensionHandshake as extension");
}

std::u16string TExtensionHandshake::GetClientVersion() const {
  auto version = Find<IBencodedString>(FMessageDict, "v");
  // A missing "v" reads as "unknown"; a present "v" of another kind fails the assertion in Find.
  return version ? version->GetValueRaw().AsString() : u"unknown";
}

uint16_t TExtensionHandshake::GetPort() const {
  // A missing "p" reads as 0; a value outside 0..65535 fails CheckRange instead of being cut to 16
  // bits.
  return static_cast<uint16_t>(IntegerOr(FMessageDict, "p", 0, 65535, 0));
}

int32_t TExtensionHandshake::GetMetadataSize() const {
  // An absent key reads as 0, the same as an announced size of 0; a value above MaxMetadataSize
  // fails CheckRange.
  return static_cast<int32_t>(IntegerOr(FMessageDict, "metadata_size", 0, MaxMetadataSize, 0));
}

// A depth that makes no sense counts as none given: it only tunes how many requests we send.
int32_t TExtensionHandshake::GetRequestQueueSize() const {
  auto value = Find<IBencodedInteger>(FMessageDict, "reqq");
  // A missing key and any value of 0 or below both give 0.
  if (!value || value->GetValue() < 1) return 0;
  // Large values are capped, not refused: a reqq of 5000000000 gives 2147483647.
  return static_cast<int32_t>(std::min<int64_t>(value->GetValue(), std::numeric_limits<int32_t>::max()));
}

// --- TExtensionMetadata ---

TExtensionMetadata::TExtensionMetadata(TMetadataMessageType AMessageType, int32_t APiece)
    : FMessageType(AMessageType), FPiece(APiece) {
  FMessageDict = BencodedDictionary(true);
  FMessageDict->Add(TUniString("msg_type"), BencodedInteger(MetadataMessageTypeToWire(AMessageType)));
  FMessageDict->Add(TUniString("piece"), BencodedInteger(APiece));
}

TExtensionMetadata::TExtensionMetadata(TMetadataMessageType AMessageType, int32_t APiece,
                                       const TUniString& APieceData, int32_t ATotalSize)
    : TExtensionMetadata(AMessageType, APiece) {
  // Only a Data message carries a total size and piece bytes; for any other type, APieceData and
  // ATotalSize are ignored.
  if (AMessageType != TMetadataMessageType::Data) return;
  FTotalSize = ATotalSize;
  FPieceData = APieceData;
  FMessageDict->Add(TUniString("total_size"), BencodedInteger(ATotalSize));
}

TExtensionMetadata::TExtensionMetadata(const TUniString& AData) {
  int32_t end = 0;
  FMessageDict = ParseLeadingDictionary(AData, &end);
  FMessageType = MetadataMessageTypeFromWire(Require<IBencodedInteger>(FMessageDict, "msg_type")->GetValue());
  // The piece index must be non-negative and fit int32_t, so the cast cannot wrap.
  FPiece = static_cast<int32_t>(RequireInteger(FMessageDict, "piece", 0, MaxInt32));
  if (FMessageType != TMetadataMessageType::Data) return;
  // total_size has the same bound as the handshake's metadata_size.
  FTotalSize = static_cast<int32_t>(RequireInteger(FMessageDict, "total_size", 0, MaxMetadataSize));
  // The piece bytes follow the dictionary as it stood in the input.
  ZT_ASSERT(end < AData.Len());
  // Everything from the dictionary's end to the end of AData is the piece; its length is not
  // checked against total_size here.
  FPieceData = AData.Copy(end, AData.Len() - end);
}

TUniString TExtensionMetadata::Encode() const {
  TUniString result = FMessageDict->Encode();
  // Mirrors the parsing: the piece bytes follow the dictionary with no length prefix, so a Data
  // message has to end its buffer.
  if (FMessageType == TMetadataMessageType::Data) result += FPieceData;
  return result;
}

// --- TExtensionCommentItem ---

TExtensionCommentItem::TExtensionCommentItem(const IBencodedDictionaryPtr& ADict) : FCommentDict(ADict) {
  // A parsed comment must give owner and text as strings; their bytes are decoded only in GetOwner
  // and GetText.
  ZT_ASSERT(FCommentDict);
  Require<IBencodedString>(FCommentDict, "owner");
  Require<IBencodedString>(FCommentDict, "text");
  // These bounds keep the casts into uint8_t and uint32_t exact: a like of 256 or a negative
  // timestamp fails instead of wrapping.
  FLike = static_cast<uint8_t>(RequireInteger(FCommentDict, "like", 0, 255));
  FTimeStamp = static_cast<uint32_t>(RequireInteger(FCommentDict, "timestamp", 0, 0xFFFFFFFFll));
}

TExtensionCommentItem::TExtensionCommentItem(std::u16string_view AOwner, std::u16string_view AText, uint8_t ALike,
                                             uint32_t ATimeStamp)
    : FCommentDict(BencodedDictionary(true)), FLike(ALike), FTimeStamp(ATimeStamp) {
  // The texts are stored as UTF-8, the form TextOf reads back.
  FCommentDict->Add(TUniString("owner"), BencodedString(TUniString(Utf16ToUtf8(AOwner))));
  FCommentDict->Add(TUniString("text"), BencodedString(TUniString(Utf16ToUtf8(AText))));
  FCommentDict->Add(TUniString("like"), BencodedInteger(ALike));
  FCommentDict->Add(TUniString("timestamp"), BencodedInteger(static_cast<int64_t>(ATimeStamp)));
}

// Texts travel as UTF-8. A byte that does not belong to well-formed UTF-8 becomes U+FFFD, alone: reading the
// whole text another way for one bad byte would garble every word of it.
std::u16string TExtensionCommentItem::TextOf(const char* AKey) const {
  // The lookup is used unchecked because both constructors guarantee the key: one requires it, the
  // other adds it.
  const TUniString bytes = FCommentDict->FindValueByKey(AKey)->GetValueRaw();
  return Utf8ToUtf16Lossy(bytes.AsView());
}

std::u16string TExtensionCommentItem::GetOwner() const { return TextOf("owner"); }

std::u16string TExtensionCommentItem::GetText() const { return TextOf("text"); }

// --- TExtensionComment ---

TExtensionComment::TExtensionComment() : FMessageType(TCommentMessageType::Request) {
  FMessageDict = BencodedDictionary(true);
  FMessageDict->Add(TUniString("msg_type"), BencodedInteger(CommentMessageTypeToWire(FMessageType)));
  // A request always asks for RequestNum comments with a filter of FilterSize bytes, the only
  // values the parsing constructor accepts.
  FMessageDict->Add(TUniString("num"), BencodedInteger(RequestNum));
  FMessageDict->Add(TUniString("filter"), BencodedString(TUniString::Create(0, FilterSize)));
}

TExtensionComment::TExtensionComment(const std::vector<IExtensionCommentItemPtr>& AComments)
    : FMessageType(TCommentMessageType::Response), FComments(AComments) {
  FMessageDict = BencodedDictionary(true);
  FMessageDict->Add(TUniString("msg_type"), BencodedInteger(CommentMessageTypeToWire(FMessageType)));
  IBencodedListPtr list = BencodedList(true);
  for (const IExtensionCommentItemPtr& item : AComments) {
    // Each item must expose its dictionary, which goes into the list as it is, so a parsed item is
    // sent on in the form it arrived.
    auto access = std::dynamic_pointer_cast<IExtensionCommentItemAccess>(item);
    ZT_ASSERT(access);
    list->Add(access->GetCommentDict());
  }
  FMessageDict->Add(TUniString("comments"), list);
}

TExtensionComment::TExtensionComment(const TUniString& AData) {
  FMessageDict = ParseLeadingDictionary(AData);
  FMessageType = CommentMessageTypeFromWire(Require<IBencodedInteger>(FMessageDict, "msg_type")->GetValue());
  switch (FMessageType) {
    case TCommentMessageType::Response:
      for (const IBencodedValuePtr& child : Require<IBencodedList>(FMessageDict, "comments")->Childs()) {
        auto dict = std::dynamic_pointer_cast<IBencodedDictionary>(child);
        ZT_ASSERT(dict);
        FComments.push_back(std::make_shared<TExtensionCommentItem>(dict));
      }
      break;
    case TCommentMessageType::Request:
      // A request with any other num or filter length fails the assertion.
      ZT_ASSERT(Require<IBencodedInteger>(FMessageDict, "num")->GetValue() == RequestNum);
      ZT_ASSERT(Require<IBencodedString>(FMessageDict, "filter")->GetValueRaw().Len() == FilterSize);
      break;
    default:
      // Any message type other than a request or a response is refused with
      // EExtensionCommentException.
      throw EExtensionCommentException("Unknown ut_comment message type");
  }
}

int32_t TExtensionComment::GetNum() const {
  // A response carries no num and gives 0.
  if (FMessageType != TCommentMessageType::Request) return 0;
  return static_cast<int32_t>(Require<IBencodedInteger>(FMessageDict, "num")->GetValue());
}

TUniString TExtensionComment::GetFilter() const {
  // A response carries no filter and gives an empty string.
  if (FMessageType != TCommentMessageType::Request) return {};
  return Require<IBencodedString>(FMessageDict, "filter")->GetValueRaw();
}

// --- TExtensionPex ---

namespace {

// The peers of one IP version among APeers, at most MaxPeers, as compact entries (the address bytes, then
// the port, in network order) and their flags.
std::pair<TUniString, TUniString> CompactPeers(const std::vector<TPexPeer>& APeers, Net::TIPVersion AVersion) {
  TUniString entries;
  std::string flags;
  for (const TPexPeer& peer : APeers) {
    // flags gets one byte for each entry taken, so its size is the count taken so far. The cap
    // applies to each IP version separately, because each call handles one version.
    if (flags.size() >= TExtensionPex::MaxPeers) break;
    const auto entry = AVersion == Net::TIPVersion::IPv4 ? DHT::CompactAddress(peer.Host, peer.Port)
                                                         : DHT::CompactAddress6(peer.Host, peer.Port);
    // A peer that the compact form of this version cannot encode is skipped; this is how one mixed
    // list splits into its IPv4 and IPv6 entries.
    if (!entry) continue;
    entries += *entry;
    flags.push_back(static_cast<char>(peer.Flags));
  }
  return {entries, TUniString(flags)};
}

// The peers of AKey (entries of AEntrySize bytes) with the flags of AFlagsKey, appended to APeers; at most
// MaxPeers of them, addresses no peer can have left out.
void ParsePeers(const IBencodedDictionaryPtr& ADict, const char* AKey, const char* AFlagsKey, int32_t AEntrySize,
                std::vector<TPexPeer>& APeers) {
  const auto list = Find<IBencodedString>(ADict, AKey);
  if (!list) return;
  const TUniString& bytes = list->GetValueRaw();
  // Trailing bytes that do not make a whole entry fail the assertion instead of being dropped.
  ZT_ASSERT_MSG(bytes.Len() % AEntrySize == 0, "Peer exchange list of a wrong length");
  const auto flags = AFlagsKey ? Find<IBencodedString>(ADict, AFlagsKey) : nullptr;
  size_t taken = 0;
  // The cap counts peers kept, not entries read, so rejected addresses do not use it up.
  for (int32_t index = 0; index < bytes.Len() / AEntrySize && taken < TExtensionPex::MaxPeers; ++index) {
    const DHT::IPeerPtr address = DHT::TPeer::FromCompactPeer(bytes.Copy(index * AEntrySize, AEntrySize));
    // A rejected address still advances index, so flags stay matched to entries by position: with
    // three entries where the second is rejected, the third peer takes flag byte 2.
    if (!DHT::IsPeerAddress(*address)) continue;
    TPexPeer peer{address->GetHost(), address->GetPort()};
    // If the flags string is shorter than the list, the remaining peers keep TPexPeer's default
    // flags.
    if (flags && index < flags->GetValueRaw().Len()) peer.Flags = flags->GetValueRaw()[index];
    APeers.push_back(std::move(peer));
    ++taken;
  }
}

}  // namespace

TExtensionPex::TExtensionPex(const std::vector<TPexPeer>& AAdded, const std::vector<TPexPeer>& ADropped) {
  FMessageDict = BencodedDictionary(true);
  const auto [added, flags] = CompactPeers(AAdded, Net::TIPVersion::IPv4);
  FMessageDict->Add(TUniString("added"), BencodedString(added));
  FMessageDict->Add(TUniString("added.f"), BencodedString(flags));
  // The IPv4 lists are always present, even when empty, and dropped peers carry no flags.
  FMessageDict->Add(TUniString("dropped"), BencodedString(CompactPeers(ADropped, Net::TIPVersion::IPv4).first));
  // The IPv6 lists travel only when they hold a peer: a message of IPv4 peers alone is as it always was.
  const auto [added6, flags6] = CompactPeers(AAdded, Net::TIPVersion::IPv6);
  const TUniString dropped6 = CompactPeers(ADropped, Net::TIPVersion::IPv6).first;
  if (!added6.Empty()) {
    FMessageDict->Add(TUniString("added6"), BencodedString(added6));
    FMessageDict->Add(TUniString("added6.f"), BencodedString(flags6));
  }
  if (!dropped6.Empty()) FMessageDict->Add(TUniString("dropped6"), BencodedString(dropped6));
  // The peers are read back from the dictionary just built, so FAdded and FDropped hold what the
  // message carries after the MaxPeers caps and the skipped addresses, just as a receiver would
  // read it.
  ReadPeers();
}

TExtensionPex::TExtensionPex(const TUniString& AData) {
  FMessageDict = ParseLeadingDictionary(AData);
  ReadPeers();
}

void TExtensionPex::ReadPeers() {
  // Each list is capped on its own, so FAdded can hold up to MaxPeers IPv4 peers followed by up to
  // MaxPeers IPv6 peers, and FDropped likewise.
  ParsePeers(FMessageDict, "added", "added.f", DHT::TPeer::CompactPeerSize, FAdded);
  ParsePeers(FMessageDict, "added6", "added6.f", DHT::TPeer::CompactPeer6Size, FAdded);
  ParsePeers(FMessageDict, "dropped", nullptr, DHT::TPeer::CompactPeerSize, FDropped);
  ParsePeers(FMessageDict, "dropped6", nullptr, DHT::TPeer::CompactPeer6Size, FDropped);
}

}  // namespace Bittorrent
