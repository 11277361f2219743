#pragma once
// Finding peers on the local network: every torrent that is not private is announced to the local
// multicast groups (239.192.152.143 and ff15::efc0:988f, port 6771) with the port we listen on, when it is
// added and every five minutes, and the announcements of other clients there name peers of our torrents.
//
// The socket work runs on a thread of its own. What strangers send is bounded: a datagram longer than
// MaxMessageSize is dropped, at most MaxHashesPerMessage torrents of one are taken, each source address is
// heard at most MaxMessagesPerSource times a RateWindow (and all sources together MaxMessagesPerWindow
// times), and announcements carrying our own cookie are ignored. Which torrents are ours and may take the
// peers is the owner's decision, through the handler it gives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Basic.UniString.h"
#include "Bittorrent.h"

namespace Net { class TSocketAddress; }

namespace Bittorrent {

// One announcement: the port the sender listens on, its torrents (20-byte info hashes), its cookie.
struct TLocalAnnouncement {
  uint16_t Port = 0;
  std::vector<Basic::TUniString> InfoHashes;
  std::string Cookie;
};

class TLocalDiscoveryMessage {
public:
  static constexpr size_t MaxMessageSize = 1400;
  static constexpr size_t MaxHashesPerMessage = 16;
  static constexpr size_t MaxCookieSize = 64;

  // The datagram for AHost ("239.192.152.143:6771" or "[ff15::efc0:988f]:6771"); at most
  // MaxHashesPerMessage hashes of AAnnouncement are given.
  static std::string Format(const std::string& AHost, const TLocalAnnouncement& AAnnouncement);
  // A "BT-SEARCH * HTTP/1.1" request with a port of 1 to 65535 and at least one info hash of 40 hexadecimal
  // digits, header names in any case; nothing for anything else. Malformed info hash lines are skipped and
  // those after the first MaxHashesPerMessage ignored, as is a cookie longer than MaxCookieSize.
  static std::optional<TLocalAnnouncement> Parse(std::string_view AMessage);
};

// How often each source may be heard; owned by the discovery's thread. Only sources that were heard are
// counted, so the table holds at most MaxMessagesPerWindow of them.
class TAnnouncementBudget {
public:
  static constexpr int32_t MaxMessagesPerSource = 10;
  static constexpr int32_t MaxMessagesPerWindow = 100;
  static constexpr std::chrono::seconds RateWindow{10};

  using TClock = std::chrono::steady_clock;

  // Whether a message from ASource at ANow is taken; counts it when it is.
  bool Take(const std::string& ASource, TClock::time_point ANow);

private:
  TClock::time_point FWindowStart;
  int32_t FTotal = 0;
  std::map<std::string, int32_t> FBySource;
};

class ILocalDiscovery {
public:
  virtual ~ILocalDiscovery() = default;
  // Announces the torrent soon: at once, unless it was announced within MinAnnounceGap.
  virtual void Announce(const Basic::TUniString& AInfoHash) = 0;
  // Why a group could not be joined or sent to, as one line; empty when both work.
  virtual std::string LastError() const = 0;
};

using ILocalDiscoveryPtr = std::shared_ptr<ILocalDiscovery>;

class TLocalDiscovery : public ILocalDiscovery {
public:
  static constexpr uint16_t GroupPort = 6771;
  static constexpr const char* GroupIPv4 = "239.192.152.143";
  static constexpr const char* GroupIPv6 = "ff15::efc0:988f";
  static constexpr std::chrono::minutes AnnounceInterval{5};
  static constexpr std::chrono::minutes MinAnnounceGap{1};
  // A peer's announcement of one of our torrents is answered with ours, so that a peer that came after our
  // last round learns of us at once: each source once an AnnounceInterval per torrent (so that two clients
  // do not answer each other's answers), each torrent at most once a MinAnswerGap (an answer waits for it),
  // and while MaxAnswered sources are remembered, no new one.
  static constexpr std::chrono::seconds MinAnswerGap{5};
  static constexpr size_t MaxAnswered = 1024;

  // The port to announce, read at each announcement.
  using TGetPort = std::function<uint16_t()>;
  // The torrents to announce every AnnounceInterval.
  using TGetTorrents = std::function<std::vector<Basic::TUniString>()>;
  // A peer announced a torrent; the handler decides whether it is one of ours and takes the peer (true).
  // A torrent taken is announced in answer (see MinAnswerGap), so that the peer learns of us too, whichever
  // side dials.
  using TOnPeer = std::function<bool(const Basic::TUniString& AInfoHash, const std::string& AHost, uint16_t APort,
                                     Net::TIPVersion AIPVersion)>;

  // ABindAddress, a numeric address, chooses the interface (the one whose network holds it) and the one
  // family to use; empty: both families on the system's default interfaces. An interface without the
  // multicast flag gets no discovery, nor does a group that cannot be joined (see LastError). The thread
  // starts here; the handlers are called on it, never under a lock of this object. AAnswerGap stands in for
  // MinAnswerGap in tests.
  TLocalDiscovery(const std::string& ABindAddress, TGetPort AGetPort, TGetTorrents AGetTorrents, TOnPeer AOnPeer,
                  std::chrono::milliseconds AAnswerGap = MinAnswerGap);
  ~TLocalDiscovery() override;
  TLocalDiscovery(const TLocalDiscovery&) = delete;
  TLocalDiscovery& operator=(const TLocalDiscovery&) = delete;

  void Announce(const Basic::TUniString& AInfoHash) override;
  std::string LastError() const override;
  const std::string& Cookie() const { return FCookie; }

private:
  struct TGroup;
  using TClock = std::chrono::steady_clock;

  std::string FCookie;
  std::chrono::milliseconds FAnswerGap;
  TGetPort FGetPort;
  TGetTorrents FGetTorrents;
  TOnPeer FOnPeer;
  std::vector<std::unique_ptr<TGroup>> FGroups;
  int FWake = -1;  // an eventfd that ends the thread's wait
  mutable std::mutex FLock;
  std::set<Basic::TUniString> FPending;  // guarded by FLock
  bool FStopping = false;                // guarded by FLock
  std::string FLastError;                // guarded by FLock
  // The thread's own.
  std::map<Basic::TUniString, TClock::time_point> FAnnounced;
  std::set<Basic::TUniString> FAnswers;  // torrents to announce in answer to a peer
  std::map<std::pair<std::string, Basic::TUniString>, TClock::time_point> FAnswered;  // by source and torrent
  TAnnouncementBudget FBudget;
  TClock::time_point FNextRound;
  std::thread FThread;

  void Run();
  // Sends the due announcements: every torrent when a round is due, else the pending ones and the answers.
  void SendDue();
  void Send(const std::vector<Basic::TUniString>& AInfoHashes);
  void Receive(TGroup& AGroup);
  void Fail(const std::string& AWhat);
};

}  // namespace Bittorrent
