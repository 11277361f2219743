/*
 * Talks to HTTP(S) trackers through libcurl. THTTPClient makes each GET on a fresh easy handle
 * through Perform, which applies timeouts, the proxy chain, the local address and the abort flag,
 * then sorts libcurl errors into ETrackerNoResponse (nothing came back) or ETrackerFailure. Get
 * gathers a size-capped body, while Stream hands each chunk to a sink. THTTPTracker builds
 * announce and scrape addresses from the transfer's counters and runs each request in ExecHTTP
 * inside the base class's Request. It reads the first bencoded value of the answer and turns it
 * into peers for ResponsePeerInfo, new intervals or scrape counts.
 */
#include "Bittorrent.Tracker.HTTP.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "Common.Log.h"
#include "DHT.Peer.h"
#include "Net.Resolver.h"

namespace Bittorrent {

namespace {

// Announce interval set whenever Request reports that the request did not complete.
constexpr int32_t FailedRequestInterval = 60;
// Sent as numwant, the number of peers asked of the tracker per announce.
constexpr int NumWant = 200;

// --- libcurl -------------------------------------------------------------------------------------------

using TEasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// curl_global_init has to run before any handle exists and must not race with itself, so call_once
// guards it on first use from any thread.
TEasyHandle NewEasyHandle() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  TEasyHandle handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw ETrackerFailure("Cannot create an HTTP request");
  return handle;
}

// A refused option aborts the request rather than letting it run half configured.
template <typename T>
void SetOption(CURL* AHandle, CURLoption AOption, T AValue) {
  const CURLcode code = curl_easy_setopt(AHandle, AOption, AValue);
  if (code != CURLE_OK) throw ETrackerFailure(std::string("HTTP client option refused: ") + curl_easy_strerror(code));
}

// What the handle's callbacks fill in while a request runs.
struct TStreamState {
  // WriteBody reads the response code through this handle.
  CURL* Handle;
  const THTTPClient::TSink& Sink;
  THTTPClient::TAnswer Answer;
  bool Stopped = false;  // the sink ended the request
};

// The status is read at every chunk, so after redirects the sink sees the final answer's code.
// Returning less than count stops libcurl, and Stopped lets Perform tell that apart from a real
// write failure.
size_t WriteBody(char* AData, size_t ASize, size_t ACount, void* AUserData) {
  auto& state = *static_cast<TStreamState*>(AUserData);
  const size_t count = ASize * ACount;
  curl_easy_getinfo(state.Handle, CURLINFO_RESPONSE_CODE, &state.Answer.Status);
  if (state.Sink(state.Answer, std::string_view(AData, count))) return count;
  state.Stopped = true;
  return 0;  // libcurl aborts with CURLE_WRITE_ERROR
}

// Keeps the Content-Range of the last answer (each redirect's answer starts with its status line).
size_t ReadHeader(char* AData, size_t ASize, size_t ACount, void* AUserData) {
  // Kept lowercase: each header byte is lowered before comparing, so "Content-Range: bytes
  // 0-99/1000" matches and yields "bytes 0-99/1000".
  static constexpr std::string_view Name = "content-range:";
  // A longer value is cut to its first 200 characters.
  static constexpr size_t MaxValue = 200;
  auto& answer = static_cast<TStreamState*>(AUserData)->Answer;
  const size_t count = ASize * ACount;
  const std::string_view line(AData, count);
  // A status line starts a new answer, so a redirect's Content-Range cannot carry over to the
  // final one.
  if (line.starts_with("HTTP/")) answer.ContentRange.clear();
  if (line.size() > Name.size() &&
      std::equal(Name.begin(), Name.end(), line.begin(), [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    std::string_view value = line.substr(Name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    answer.ContentRange = std::string(value.substr(0, MaxValue));
  }
  return count;
}

// libcurl calls this about once a second while it waits, and more often while data flows.
int AbortWhenFlagged(void* AFlag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which IsNoResponse counts
  // as no response.
  return static_cast<const std::atomic<bool>*>(AFlag)->load() ? 1 : 0;
}

// A host holding a colon that is not yet bracketed is an IPv6 literal: "::1" becomes "[::1]",
// while "tracker.lan" is left as is. An empty host stops at the find and never reaches front().
std::string HostForURL(const std::string& AHost) {
  return AHost.find(':') != std::string::npos && AHost.front() != '[' ? "[" + AHost + "]" : AHost;
}

// Percent-encodes credentials so that a ':' or '@' inside them cannot split the pre-proxy address,
// e.g. password "p:w" becomes "p%3Aw". The result is copied out before curl_free releases
// libcurl's buffer.
std::string Escape(CURL* AHandle, const std::string& AText) {
  const std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(AHandle, AText.c_str(), static_cast<int>(AText.size())), &curl_free);
  if (!escaped) throw ETrackerFailure("Cannot escape proxy credentials");
  return escaped.get();
}

// The proxy through which an HTTP proxy is reached, as a pre-proxy address. libcurl chains only a SOCKS proxy
// in front of an HTTP proxy; any other chain is refused, since libcurl would silently skip one of the proxies.
std::string PreProxyURL(CURL* AHandle, const Proxy::IProxy& AProxy, const Proxy::IProxy& AChained) {
  std::string scheme;
  if (AProxy.GetProxyType() == Proxy::TProxyType::ptHTTP && !AChained.GetChainedProxy()) {
    if (AChained.GetProxyType() == Proxy::TProxyType::ptSOCKS4) scheme = "socks4://";
    if (AChained.GetProxyType() == Proxy::TProxyType::ptSOCKS5) scheme = "socks5h://";
  }
  if (scheme.empty())
    throw ETrackerFailure("HTTP trackers support only a SOCKS proxy chained in front of an HTTP proxy");
  std::string credentials;
  if (!AChained.GetUserName().empty()) {
    credentials = Escape(AHandle, AChained.GetUserName());
    if (!AChained.GetPassword().empty()) credentials += ":" + Escape(AHandle, AChained.GetPassword());
    credentials += "@";
  }
  return scheme + credentials + HostForURL(AChained.GetHost()) + ":" + std::to_string(AChained.GetPort());
}

void ConfigureProxy(CURL* AHandle, const Proxy::IProxyPtr& AProxy) {
  if (!AProxy) {
    SetOption(AHandle, CURLOPT_PROXY, "");  // also ignores proxies named by the environment
    return;
  }
  switch (AProxy->GetProxyType()) {
    case Proxy::TProxyType::ptSOCKS4: SetOption(AHandle, CURLOPT_PROXYTYPE, long{CURLPROXY_SOCKS4}); break;
    // The proxy resolves the tracker's name, as the tracker's address names it.
    case Proxy::TProxyType::ptSOCKS5: SetOption(AHandle, CURLOPT_PROXYTYPE, long{CURLPROXY_SOCKS5_HOSTNAME}); break;
    case Proxy::TProxyType::ptHTTP:
      SetOption(AHandle, CURLOPT_PROXYTYPE, long{CURLPROXY_HTTP});
      // A CONNECT tunnel for plain HTTP too, and TLS end to end for HTTPS.
      SetOption(AHandle, CURLOPT_HTTPPROXYTUNNEL, 1L);
      break;
    // A proxy object of no kind is an error, not a direct connection.
    case Proxy::TProxyType::ptNone: throw ETrackerFailure("Proxy without a kind");
  }
  const std::string host = HostForURL(AProxy->GetHost());
  SetOption(AHandle, CURLOPT_PROXY, host.c_str());
  SetOption(AHandle, CURLOPT_PROXYPORT, static_cast<long>(AProxy->GetPort()));
  // Once a user name is set, the password is passed too, even when it is empty.
  if (!AProxy->GetUserName().empty()) {
    SetOption(AHandle, CURLOPT_PROXYUSERNAME, AProxy->GetUserName().c_str());
    SetOption(AHandle, CURLOPT_PROXYPASSWORD, AProxy->GetPassword().c_str());
  }
  if (const Proxy::IProxyPtr chained = AProxy->GetChainedProxy()) {
    const std::string preProxy = PreProxyURL(AHandle, *AProxy, *chained);
    SetOption(AHandle, CURLOPT_PRE_PROXY, preProxy.c_str());
  }
}

// Unreachable, timed-out, aborted or cut-off requests count as the tracker not answering. Every
// other libcurl error, TLS and protocol errors among them, is a tracker failure.
bool IsNoResponse(CURLcode ACode) {
  switch (ACode) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// --- bencoded answers ----------------------------------------------------------------------------------

template <typename T>
std::shared_ptr<T> As(const Basic::IBencodedValuePtr& AValue, const char* AWhat) {
  // A null value or one of another kind both fail the cast and are reported under AWhat.
  auto result = std::dynamic_pointer_cast<T>(AValue);
  if (!result) throw ETrackerFailure(Basic::Format("Tracker answer: %s has the wrong type", AWhat));
  return result;
}

Basic::IBencodedValuePtr Required(const Basic::IBencodedDictionaryPtr& ADict, const char* AKey) {
  Basic::IBencodedValuePtr value = ADict->FindValueByKey(AKey);
  if (!value) throw ETrackerFailure(Basic::Format("Tracker answer: \"%s\" is missing", AKey));
  return value;
}

// The low 32 bits of an integer value, taken as signed.
int32_t Low32(const Basic::IBencodedValuePtr& AValue, const char* AWhat) {
  // Bits above 32 are dropped: 4294967326 (2^32 + 30) gives 30, and 4294967295 gives -1.
  return static_cast<int32_t>(static_cast<uint32_t>(As<Basic::IBencodedInteger>(AValue, AWhat)->GetValue()));
}

}  // namespace

// --- THTTPClient ---------------------------------------------------------------------------------------

void THTTPClient::EnableTLS(const std::string& ACAFile) {
  // Lets redirects and requests use https too. An empty ACAFile keeps libcurl's default
  // certificate store.
  FTLS = true;
  FCAFile = ACAFile;
}

void THTTPClient::SetTimeouts(Net::TTimeout AConnect, Net::TTimeout ATransfer) {
  FConnectTimeout = AConnect;
  FTransferTimeout = ATransfer;
}

Basic::TUniString THTTPClient::Get(const std::string& AURL) const {
  std::string body;
  bool tooLarge = false;
  const TAnswer answer = Perform(AURL, std::nullopt, false, [&](const TAnswer&, std::string_view AData) {
    // Written as a subtraction so it cannot overflow: body never exceeds FMaxBodySize. With a cap
    // of 1000, 900 bytes held and a 150-byte chunk, 150 > 100 stops the transfer.
    tooLarge = AData.size() > FMaxBodySize - body.size();
    if (!tooLarge) body.append(AData);
    return !tooLarge;
  });
  if (tooLarge) throw ETrackerFailure(Basic::Format("Tracker answer is larger than %zu bytes", FMaxBodySize));
  // Checked only after the size check, so an oversized error page reports its size rather than its
  // status.
  if (answer.Status < 200 || answer.Status > 299) throw ETrackerFailure(Basic::Format("HTTP status %ld", answer.Status));
  return Basic::TUniString(body);
}

THTTPClient::TAnswer THTTPClient::Stream(const std::string& AURL, const std::optional<TByteRange>& ARange,
                                         const TSink& ASink) const {
  // Streams get a stall limit instead of a total time limit or size cap; see Perform.
  return Perform(AURL, ARange, true, ASink);
}

THTTPClient::TAnswer THTTPClient::Perform(const std::string& AURL, const std::optional<TByteRange>& ARange,
                                          bool AStream, const TSink& ASink) const {
  // The buffers the handle writes into outlive it.
  char error[CURL_ERROR_SIZE] = {};
  const TEasyHandle handle = NewEasyHandle();
  CURL* h = handle.get();
  TStreamState state{h, ASink, {}};
  // The same list limits redirects, so a tracker cannot redirect to any other scheme.
  const char* protocols = FTLS ? "http,https" : "http";
  // An inclusive byte range: {0, 99} becomes "0-99", the first 100 bytes.
  const std::string range = ARange ? std::to_string(ARange->first) + "-" + std::to_string(ARange->second) : "";

  SetOption(h, CURLOPT_ERRORBUFFER, error);
  SetOption(h, CURLOPT_URL, AURL.c_str());
  SetOption(h, CURLOPT_PROTOCOLS_STR, protocols);
  SetOption(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  SetOption(h, CURLOPT_FOLLOWLOCATION, 1L);
  SetOption(h, CURLOPT_MAXREDIRS, MaxRedirects);
  // Keeps libcurl from using signals for its timeouts, which would disturb the pool's other
  // threads.
  SetOption(h, CURLOPT_NOSIGNAL, 1L);
  SetOption(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FConnectTimeout.count()));
  if (AStream) {
    // Aborts a stream that moves less than 1 byte per second for the transfer timeout, in whole
    // seconds and at least 1: 30000 ms gives 30 s, and 500 ms gives 1 s. A long download is never
    // cut off merely for taking long.
    SetOption(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    SetOption(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(FTransferTimeout.count() / 1000)));
  } else {
    // A buffered request gets a total time limit. The size limit lets libcurl refuse a declared
    // oversize body up front with CURLE_FILESIZE_EXCEEDED.
    SetOption(h, CURLOPT_TIMEOUT_MS, static_cast<long>(FTransferTimeout.count()));
    SetOption(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(FMaxBodySize));
  }
  if (ARange) SetOption(h, CURLOPT_RANGE, range.c_str());
  SetOption(h, CURLOPT_USERAGENT, "Vimu torrent/" ZUPTORRENT_VERSION);
  SetOption(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  SetOption(h, CURLOPT_WRITEDATA, &state);
  SetOption(h, CURLOPT_HEADERFUNCTION, &ReadHeader);
  SetOption(h, CURLOPT_HEADERDATA, &state);
  // Both the certificate chain and the host name must check out.
  SetOption(h, CURLOPT_SSL_VERIFYPEER, 1L);
  SetOption(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!FCAFile.empty()) SetOption(h, CURLOPT_CAINFO, FCAFile.c_str());
  ConfigureProxy(h, FProxy);
  // "host!" makes libcurl take the text as an address, never as the name of a network interface.
  const std::string local = "host!" + FLocalAddress;
  if (!FLocalAddress.empty()) SetOption(h, CURLOPT_INTERFACE, local.c_str());
  if (FAbortFlag) {
    // An abort raised before the request even starts skips the connection entirely.
    if (FAbortFlag->load()) throw ETrackerNoResponse("HTTP request aborted");
    SetOption(h, CURLOPT_NOPROGRESS, 0L);
    SetOption(h, CURLOPT_XFERINFOFUNCTION, &AbortWhenFlagged);
    // libcurl takes a void pointer. AbortWhenFlagged only loads through it.
    SetOption(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(FAbortFlag));
  }

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_FILESIZE_EXCEEDED)
    throw ETrackerFailure(Basic::Format("Tracker answer is larger than %zu bytes", FMaxBodySize));
  // A stop by the sink is not a failure: Get then reports its own size error, and Stream returns
  // what it has.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && state.Stopped)) {
    // libcurl's error buffer, when filled, says more than the generic text for the code.
    const std::string message = "HTTP request failed: " + std::string(error[0] ? error : curl_easy_strerror(code));
    if (IsNoResponse(code)) throw ETrackerNoResponse(message);
    throw ETrackerFailure(message);
  }
  // Read again because WriteBody never runs when the body is empty.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &state.Answer.Status);
  return state.Answer;
}

// --- addresses -----------------------------------------------------------------------------------------

// "$" is escaped too: opentracker refuses a query that holds it, and a random info hash or peer
// identifier holds one about every seventh time.
std::string TrackerURLEncode(const Basic::TUniString& AValue) {
  // Bytes outside printable ASCII and these characters are percent-encoded with uppercase hex: 'A'
  // stays, '$' becomes "%24", 0x20 becomes "%20", 0xFF becomes "%FF".
  static constexpr std::string_view Reserved = "\"#$%&*+<=>[\\]^`{|}";
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(static_cast<size_t>(AValue.Len()) * 3);
  for (int32_t i = 0; i < AValue.Len(); ++i) {
    const uint8_t byte = AValue[i];
    if (byte >= 0x21 && byte <= 0x7E && Reserved.find(static_cast<char>(byte)) == std::string_view::npos) {
      result += static_cast<char>(byte);
    } else {
      result += '%';
      result += Hex[byte >> 4];
      result += Hex[byte & 0x0F];
    }
  }
  return result;
}

// Applies the scrape convention: a last path segment starting with "announce", in any case, has
// that word replaced by "scrape" and keeps the rest. "/x/announce.php?k=1" gives
// "/x/scrape.php?k=1", and any other shape gives an empty string, meaning no scrape.
std::string ScrapeURLFromAnnounce(const std::string& AAnnounceURL) {
  static constexpr std::string_view Announce = "announce";
  const size_t slash = AAnnounceURL.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  // A last segment shorter than "announce" cannot start with it.
  if (AAnnounceURL.size() - start < Announce.size()) return {};
  std::string segment = AAnnounceURL.substr(start, Announce.size());
  std::transform(segment.begin(), segment.end(), segment.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (segment != Announce) return {};
  return AAnnounceURL.substr(0, start) + "scrape" + AAnnounceURL.substr(start + Announce.size());
}

// --- THTTPTracker --------------------------------------------------------------------------------------

THTTPTracker::THTTPTracker(Common::TThreadPool& AThreadPool, const Basic::TUniString& AInfoHash,
                           uint16_t AAnnouncePort, int32_t AAnnounceInterval, int32_t ARetrackInterval,
                           const std::string& ATrackerURL, const Basic::TUniString& APeerID)
    : TWebTracker(AThreadPool, AInfoHash, AAnnouncePort, AAnnounceInterval, ARetrackInterval, ATrackerURL),
      FScrapeURL(ScrapeURLFromAnnounce(ATrackerURL)),
      FPeerID(APeerID) {}

void THTTPTracker::SetTimeouts(Net::TTimeout AConnect, Net::TTimeout ATransfer) {
  FConnectTimeout = AConnect;
  FTransferTimeout = ATransfer;
}

// Each request gets a new client carrying the tracker's current timeouts.
std::unique_ptr<THTTPClient> THTTPTracker::CreateHTTPClient() const {
  auto client = std::make_unique<THTTPClient>();
  client->SetTimeouts(FConnectTimeout, FTransferTimeout);
  return client;
}

// Each request builds its client with the tracker's proxy, local address and abort flag, and that
// flag belongs to the tracker, so it outlives the client. When Request reports the work undone,
// the announce interval falls back to FailedRequestInterval.
void THTTPTracker::ExecHTTP(const std::function<void(THTTPClient&)>& ARequest) {
  ZT_ASSERT(ARequest);
  const bool done = Request([&] {
    const std::unique_ptr<THTTPClient> client = CreateHTTPClient();
    if (Proxy::IProxyPtr proxy = GetProxy()) client->SetProxy(std::move(proxy));
    client->SetLocalAddress(GetLocalAddress());
    client->SetAbortFlag(&Aborted());
    ARequest(*client);
  });
  if (!done) SetAnnounceInterval(FailedRequestInterval);
}

void THTTPTracker::GetFirstValue(THTTPClient& AClient, const std::string& AURL,
                                 const std::function<void(const Basic::IBencodedValuePtr&)>& AHandle) {
  Basic::IBencodedValuePtr first;
  // Without stopping after the first value, trailing data after the answer would also be parsed.
  Basic::BencodeParse(AClient.Get(AURL), false, [&first](int32_t, const Basic::IBencodedValuePtr& AValue) {
    first = AValue;
    return false;  // whatever follows the first value is ignored
  });
  // A body with no bencoded value calls no handler and raises no error.
  if (first) AHandle(first);
}

std::string THTTPTracker::AnnounceURL() const {
  const std::string& url = GetTrackerURL();
  // Parameters are appended with '&' when the tracker's address already has a query. compact=1
  // asks for packed peer strings, which CompactPeers decodes.
  std::string result = url + (url.find('?') != std::string::npos ? "&" : "?");
  result += "info_hash=" + TrackerURLEncode(GetInfoHash());
  result += "&peer_id=" + TrackerURLEncode(FPeerID);
  result += "&port=" + std::to_string(GetAnnouncePort());
  result += "&uploaded=" + std::to_string(GetBytesUploaded());
  result += "&downloaded=" + std::to_string(GetBytesDownloaded());
  result += "&left=" + std::to_string(GetBytesLeft());
  result += "&corrupt=" + std::to_string(GetBytesCorrupt());
  result += "&numwant=" + std::to_string(NumWant);
  result += "&compact=1&no_peer_id=1";
  if (const std::string address = GlobalIPv6Address(); !address.empty()) result += "&ipv6=" + TrackerURLEncode(Basic::TUniString(address));
  return result;
}

// The tracker sees the address a request leaves from; the other version's is told. Requests leaving from a
// given address tell it when it is a global IPv6 one; otherwise the interfaces' first global IPv6 address.
std::string THTTPTracker::GlobalIPv6Address() const {
  // A configured local address is the only candidate. Without one, the interfaces' IPv6 addresses
  // are listed, and if listing fails the lone empty candidate fails the numeric check and nothing
  // is sent.
  const std::string local = GetLocalAddress();
  std::vector<std::string> candidates{local};
  try {
    if (local.empty()) candidates = Net::LocalAddresses(Net::TIPVersion::IPv6);
  } catch (const Net::ESocketError& error) {
    ZT_LOG(Tracker, Debug, "no IPv6 address to announce: ", error.what());
  }
  for (const std::string& host : candidates)
    if (Net::NumericIPVersion(host) == Net::TIPVersion::IPv6 && Net::TSocketAddress::FromNumeric(host, 0).IsGlobalIPv6())
      return host;
  return {};
}

std::string THTTPTracker::RetrackURL() const {
  // The separator follows the announce address's query, which the scrape address shares.
  return FScrapeURL + (GetTrackerURL().find('?') != std::string::npos ? "&" : "?") +
         "info_hash=" + TrackerURLEncode(GetInfoHash());
}

// A packed string must hold whole entries: 13 bytes with 6-byte entries is refused. A list is
// checked for type only and yields no peers.
std::vector<DHT::IPeerPtr> THTTPTracker::CompactPeers(const Basic::IBencodedValuePtr& AValue, const char* AKey,
                                                      int32_t AEntrySize) {
  if (std::dynamic_pointer_cast<Basic::IBencodedString>(AValue)) {
    const Basic::TUniString compact = AValue->GetValueRaw();
    if (compact.Len() % AEntrySize != 0)
      throw ETrackerFailure(Basic::Format("Tracker answer: compact %s of %d bytes", AKey, compact.Len()));
    return DHT::DecodeCompactPeers(compact, AEntrySize);
  }
  // A list (or dictionary) of peer dictionaries is accepted but not read.
  if (!std::dynamic_pointer_cast<Basic::IBencodedList>(AValue))
    throw ETrackerFailure(Basic::Format("Tracker answer: \"%s\" has the wrong type", AKey));
  return {};
}

void THTTPTracker::HandleAnnounce(const Basic::IBencodedValuePtr& AValue) {
  // A tracker's "failure reason" becomes the exception message, so no peers or interval are taken
  // from that answer.
  const auto dict = As<Basic::IBencodedDictionary>(AValue, "the answer");
  if (const auto failure = dict->FindValueByKey("failure reason"))
    throw ETrackerFailure(As<Basic::IBencodedString>(failure, "\"failure reason\"")->GetValueRaw().AsAnsiString());

  // IPv4 peers, IPv6 ones (an answer may hold either or both). Both lists are checked before any peer is
  // delivered: a truncated list delivers none.
  const Basic::IBencodedValuePtr peers6 = dict->FindValueByKey("peers6");
  std::vector<DHT::IPeerPtr> delivered;
  // "peers" is required only when "peers6" is absent.
  if (const Basic::IBencodedValuePtr peers = peers6 ? dict->FindValueByKey("peers") : Required(dict, "peers"))
    delivered = CompactPeers(peers, "peers", DHT::TPeer::CompactPeerSize);
  if (peers6) {
    const std::vector<DHT::IPeerPtr> more = CompactPeers(peers6, "peers6", DHT::TPeer::CompactPeer6Size);
    delivered.insert(delivered.end(), more.begin(), more.end());
  }
  for (const DHT::IPeerPtr& peer : delivered) ResponsePeerInfo(peer->GetHost(), peer->GetPort());
  // The interval is read after the peers are delivered, so a missing interval still throws but
  // does not withhold them.
  SetAnnounceInterval(Low32(Required(dict, "interval"), "\"interval\""));
}

void THTTPTracker::HandleRetrack(const Basic::IBencodedValuePtr& AValue) {
  const auto dict = As<Basic::IBencodedDictionary>(AValue, "the answer");
  const auto files = As<Basic::IBencodedDictionary>(Required(dict, "files"), "\"files\"");
  // The scrape's "files" dictionary is keyed by the raw info hash bytes.
  const Basic::IBencodedValuePtr entry = files->FindValueByKey(GetInfoHash());
  if (!entry) throw ETrackerFailure("Tracker answer: the torrent is not among the scraped files");
  const auto counts = As<Basic::IBencodedDictionary>(entry, "the scraped torrent");
  const int32_t completed = Low32(Required(counts, "complete"), "\"complete\"");
  const int32_t downloaded = Low32(Required(counts, "downloaded"), "\"downloaded\"");
  const int32_t incompleted = Low32(Required(counts, "incomplete"), "\"incomplete\"");
  // All three counts are parsed before any is stored, so a malformed field leaves the previous
  // counts whole.
  FCompleted = completed;
  FDownloaded = downloaded;
  FIncompleted = incompleted;
  if (const auto flags = dict->FindValueByKey("flags")) {
    const auto flagDict = As<Basic::IBencodedDictionary>(flags, "\"flags\"");
    // The tracker's minimum scrape spacing becomes the retrack interval.
    if (const auto minInterval = flagDict->FindValueByKey("min_request_interval"))
      SetRetrackInterval(Low32(minInterval, "\"min_request_interval\""));
  }
}

void THTTPTracker::DoAnnounce() {
  // The URL snapshots the transfer counters before the request runs. The base DoAnnounce follows
  // whether or not the request worked.
  const std::string url = AnnounceURL();
  ExecHTTP([this, &url](THTTPClient& AClient) {
    GetFirstValue(AClient, url, [this](const Basic::IBencodedValuePtr& AValue) { HandleAnnounce(AValue); });
  });
  TWebTracker::DoAnnounce();
}

void THTTPTracker::DoRetrack() {
  // Without a scrape address only the base class's retrack runs.
  if (!FScrapeURL.empty()) {
    const std::string url = RetrackURL();
    ExecHTTP([this, &url](THTTPClient& AClient) {
      GetFirstValue(AClient, url, [this](const Basic::IBencodedValuePtr& AValue) { HandleRetrack(AValue); });
    });
  }
  TWebTracker::DoRetrack();
}

}  // namespace Bittorrent
