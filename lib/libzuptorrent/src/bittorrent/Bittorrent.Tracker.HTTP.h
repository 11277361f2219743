#pragma once
// THTTPTracker: announces a torrent to an HTTP tracker (compact peer list) and periodically scrapes its
// statistics. THTTPClient is the libcurl GET it runs each request with: one easy handle per request,
// redirects followed, time-outs, a bounded body, and the transfer's proxy.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Basic.Bencoding.h"
#include "Bittorrent.Tracker.h"
#include "DHT.h"
#include "Net.h"

namespace Bittorrent {

class THTTPClient {
public:
  static constexpr size_t DefaultMaxBodySize = 4 * 1024 * 1024;
  static constexpr long MaxRedirects = 5;
  static constexpr Net::TTimeout DefaultConnectTimeout{15000};
  static constexpr Net::TTimeout DefaultTransferTimeout{30000};

  // A plain-HTTP client: an https address, or a redirect to one, fails.
  THTTPClient() = default;

  // Allows https, with certificates verified against ACAFile, or the system's store when it is empty.
  void EnableTLS(const std::string& ACAFile = {});
  // Requests go through AProxy (empty: directly; proxies from the environment are never used).
  void SetProxy(Proxy::IProxyPtr AProxy) { FProxy = std::move(AProxy); }
  // The numeric local address that requests leave from; empty: the system chooses.
  void SetLocalAddress(const std::string& AAddress) { FLocalAddress = AAddress; }
  // AConnect bounds the connection set-up, ATransfer the whole request.
  void SetTimeouts(Net::TTimeout AConnect, Net::TTimeout ATransfer);
  void SetMaxBodySize(size_t AValue) { FMaxBodySize = AValue; }
  // A request running while *AFlag is set ends within about a second (ETrackerNoResponse); empty: none.
  void SetAbortFlag(const std::atomic<bool>* AFlag) { FAbortFlag = AFlag; }

  // GETs AURL and returns the body. Raises ETrackerNoResponse when the server cannot be reached or does not
  // answer in time, ETrackerFailure for any other failure: a status outside 200-299, a body larger than the
  // limit, a TLS error, too many redirects, a proxy chain that libcurl cannot build.
  Basic::TUniString Get(const std::string& AURL) const;

  // The final answer of a streamed GET (after redirects): its status and the header a ranged read checks.
  struct TAnswer {
    long Status = 0;
    std::string ContentRange;  // "bytes a-b/total"; empty when absent
  };
  // Takes each part of the body as it arrives; false ends the request there, which is no failure.
  using TSink = std::function<bool(const TAnswer& AAnswer, std::string_view AData)>;
  // The bytes AFirst to ALast of a resource, both included.
  using TByteRange = std::pair<uint64_t, uint64_t>;

  // GETs AURL (only ARange of it when given) and hands the body to ASink as it arrives, whatever the status:
  // the caller judges the answer. No bound on the whole request's time: one that moves no byte for the
  // transfer time-out fails, as does one that cannot be made (as for Get). The body limit does not apply.
  TAnswer Stream(const std::string& AURL, const std::optional<TByteRange>& ARange, const TSink& ASink) const;

private:
  bool FTLS = false;
  std::string FCAFile;
  Proxy::IProxyPtr FProxy;
  std::string FLocalAddress;
  Net::TTimeout FConnectTimeout = DefaultConnectTimeout;
  Net::TTimeout FTransferTimeout = DefaultTransferTimeout;
  size_t FMaxBodySize = DefaultMaxBodySize;
  const std::atomic<bool>* FAbortFlag = nullptr;

  // Runs one GET; AStream: the transfer time-out bounds silence rather than the whole request.
  TAnswer Perform(const std::string& AURL, const std::optional<TByteRange>& ARange, bool AStream,
                  const TSink& ASink) const;
};

// A byte string as a query value: bytes 0x21-0x7E stay as they are except " # $ % & * + < = > [ \ ] ^ ` { | },
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string TrackerURLEncode(const Basic::TUniString& AValue);
// The scrape address of an announce address: "announce" (in any letter case) at the start of the last path
// segment replaced by "scrape", the rest kept; empty when the last segment does not begin with it.
std::string ScrapeURLFromAnnounce(const std::string& AAnnounceURL);

class IHTTPTracker : public virtual IWebTracker {};
using IHTTPTrackerPtr = std::shared_ptr<IHTTPTracker>;

class THTTPTracker : public TWebTracker, public virtual IHTTPTracker {
public:
  THTTPTracker(Common::TThreadPool& AThreadPool, const Basic::TUniString& AInfoHash, uint16_t AAnnouncePort,
               int32_t AAnnounceInterval, int32_t ARetrackInterval, const std::string& ATrackerURL,
               const Basic::TUniString& APeerID);

  const std::string& GetScrapeURL() const { return FScrapeURL; }
  // The counts of the last successful scrape: seeders, completed downloads, leechers.
  int32_t GetCompleted() const { return FCompleted; }
  int32_t GetDownloaded() const { return FDownloaded; }
  int32_t GetIncompleted() const { return FIncompleted; }
  // Time-outs of the requests from now on; only while the tracker is idle.
  void SetTimeouts(Net::TTimeout AConnect, Net::TTimeout ATransfer);

protected:
  void DoAnnounce() override;
  void DoRetrack() override;
  // A new client for one request.
  virtual std::unique_ptr<THTTPClient> CreateHTTPClient() const;

private:
  const std::string FScrapeURL;
  const Basic::TUniString FPeerID;
  std::atomic<int32_t> FCompleted{0};
  std::atomic<int32_t> FDownloaded{0};
  std::atomic<int32_t> FIncompleted{0};
  Net::TTimeout FConnectTimeout = THTTPClient::DefaultConnectTimeout;
  Net::TTimeout FTransferTimeout = THTTPClient::DefaultTransferTimeout;

  // Runs one request with a new client (through the proxy, if one is set). Every failure is absorbed and
  // sets the announce interval to 60.
  void ExecHTTP(const std::function<void(THTTPClient&)>& ARequest);
  // GETs AURL and hands the first bencoded value of the body, if there is one, to AHandle.
  static void GetFirstValue(THTTPClient& AClient, const std::string& AURL,
                            const std::function<void(const Basic::IBencodedValuePtr&)>& AHandle);
  std::string AnnounceURL() const;
  // Our global IPv6 address for the announce's "ipv6" key; empty when we know none.
  std::string GlobalIPv6Address() const;
  std::string RetrackURL() const;
  void HandleAnnounce(const Basic::IBencodedValuePtr& AValue);
  // The peers of the answer's AKey: a compact string of AEntrySize-byte entries, or a list of dictionaries,
  // which is accepted but not read; anything else raises ETrackerFailure.
  static std::vector<DHT::IPeerPtr> CompactPeers(const Basic::IBencodedValuePtr& AValue, const char* AKey,
                                                 int32_t AEntrySize);
  void HandleRetrack(const Basic::IBencodedValuePtr& AValue);
};

}  // namespace Bittorrent
