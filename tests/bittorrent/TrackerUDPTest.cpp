// The UDP tracker against a scripted UDP tracker on loopback: the datagrams it sends, byte for byte, and how
// each answer moves its state.

#include <gtest/gtest.h>

#include "Bittorrent.Tracker.UDP.h"
#include "DHT.Peer.h"
#include "Net.h"
#include "Proxy.Proxy.h"
#include "TestSupport.h"
#include "TrackerTestSupport.h"
#include "UDP.Server.h"

using namespace TrackerTest;
using Basic::TUniString;
using Bittorrent::TUDPTracker;

namespace {

// A 20-byte info hash of repeated 0x11 bytes, which the announce and scrape tests find at bytes 16
// to 35 of their requests.
const TUniString InfoHash = TUniString::Create(0x11, 20);
// Eight prefix characters and twelve 0x22 bytes make the 20 bytes that the announce test expects
// at offsets 36 to 55.
const TUniString PeerID = TUniString("-ZT0001-") + TUniString::Create(0x22, 12);

// Big-endian field builders for answers.
TUniString BE(uint64_t AValue, int ASize) {
  TUniString result;
  // Walks from the most significant byte down and keeps the low eight bits of each shift. BE(6881,
  // 2) gives 1A E1, and I32(-1) gives FF FF FF FF through the unsigned cast.
  for (int i = ASize - 1; i >= 0; --i) result += static_cast<uint8_t>(AValue >> (8 * i));
  return result;
}
TUniString I32(int32_t AValue) { return BE(static_cast<uint32_t>(AValue), 4); }
int32_t ReadI32(const TUniString& AData, int AOffset) {
  // The first byte is widened to unsigned before the shift by 24, so that shift stays in range.
  // The whole is then read as signed, so FF FF FF FF reads back as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(AData[AOffset]) << 24 | AData[AOffset + 1] << 16 |
                              AData[AOffset + 2] << 8 | AData[AOffset + 3]);
}

// A UDP tracker whose answers the test scripts. By default it answers a connect with the connection
// identifier 0x0102030405060708 and an announce with the body the test set.
class TScriptedTracker {
public:
  using TAnswer = std::function<std::optional<TUniString>(const TUniString& ARequest)>;
  // Sent back in each connect answer. Tests expect it as the first eight bytes of the later
  // announce and scrape requests.
  static constexpr uint64_t ConnectionID = 0x0102030405060708;

  // Binds port 0 on AHost, and URL() reads back the port actually bound.
  explicit TScriptedTracker(const std::string& AHost = "127.0.0.1") : FHost(AHost), FListener(0, AHost) {
    // Each datagram is logged with its sender before any answer is chosen, so Requests() also
    // counts datagrams that get no reply.
    FListener.SetOnReceive([this](const std::string& AHost, uint16_t APort, const TUniString& AData) {
      TAnswer answer;
      {
        std::lock_guard lock(FLock);
        FRequests.push_back(AData);
        FSenders.push_back(AHost);
        // The script is copied under the lock and called outside it, so Script() can swap answers
        // between datagrams without waiting while a reply is built.
        answer = FAnswer;
      }
      // An empty script or a nullopt answer sends nothing, which is how tests make the tracker
      // silent.
      if (const auto reply = answer ? answer(AData) : std::nullopt) FListener.SendUniString(AHost, APort, *reply);
    });
    // By default connects are answered, and announces and scrapes are not.
    AnswerConnect();
  }

  std::string URL() const {
    return "udp://" + Net::TSocketAddress::FromNumeric(FHost, FListener.BoundPort()).ToString() + "/announce";
  }
  void Script(TAnswer AAnswer) {
    std::lock_guard lock(FLock);
    FAnswer = std::move(AAnswer);
  }
  // Connects as usual; ABody(request) is appended to a well-formed announce or scrape header.
  void AnswerConnect(std::function<TUniString(const TUniString&)> AAnnounceBody = nullptr,
                     std::function<TUniString(const TUniString&)> AScrapeBody = nullptr) {
    // Each reply echoes the request's action and transaction identifier.
    Script([=](const TUniString& R) -> std::optional<TUniString> {
      // Every request holds the action and the transaction identifier at offsets 8 and 12, after
      // eight leading bytes.
      const int32_t action = ReadI32(R, 8), tid = ReadI32(R, 12);
      // A connect answer is 16 bytes: action 0, the echoed identifier and the eight-byte
      // ConnectionID.
      if (action == 0) return I32(0) + I32(tid) + BE(ConnectionID, 8);
      if (action == 1 && AAnnounceBody) return I32(1) + I32(tid) + AAnnounceBody(R);
      if (action == 2 && AScrapeBody) return I32(2) + I32(tid) + AScrapeBody(R);
      // An announce or scrape with no body function goes unanswered, and so does any other action.
      return std::nullopt;
    });
  }
  std::vector<TUniString> Requests() const {
    std::lock_guard lock(FLock);
    return FRequests;
  }
  std::vector<std::string> Senders() const {
    std::lock_guard lock(FLock);
    return FSenders;
  }

private:
  const std::string FHost;
  mutable std::mutex FLock;
  std::vector<TUniString> FRequests;
  std::vector<std::string> FSenders;
  TAnswer FAnswer;
  UDP::TUDPListener FListener;  // last: stopped before the fields its callback uses go away
};

TUniString Peer(uint8_t ALast, uint16_t APort) { return Basic::UniStringFromHex("0A0000") + ALast + BE(APort, 2); }

class TrackerUDPTest : public ::testing::Test {
protected:
  Common::TThreadPool FPool{0, 2};
  TFakeClock FClock;
  TScriptedTracker FServer;
  TPeerLog FLog;

  // The 777 never appears in an expectation. A successful answer replaces it with the answered
  // interval, and each failure case expects 60.
  std::shared_ptr<TUDPTracker> NewTracker(int32_t AAnnounceInterval = 777, int32_t ARetrackInterval = 60) {
    auto tracker = std::make_shared<TUDPTracker>(FPool, InfoHash, 6881, AAnnounceInterval, ARetrackInterval,
                                                 FServer.URL(), PeerID);
    tracker->SetClock(FClock.Func());
    tracker->SetOnResponsePeerInfo(FLog.Callback());
    // Kept short so that the cases with no answer end each sweep quickly.
    tracker->SetReceiveTimeout(300ms);
    return tracker;
  }
  static void Announce(TUDPTracker& ATracker) {
    // Retrack is turned off, so a sweep only connects and announces and the request counts stay
    // exact.
    ATracker.SetAllowRetrack(false);
    Sweep(ATracker);
  }
  // An announce answer body: interval, leechers, seeders and peers.
  static std::function<TUniString(const TUniString&)> Body(int32_t AInterval, int32_t ALeechers, int32_t ASeeders,
                                                           const TUniString& APeers = {}) {
    // The body holds interval, leechers and seeders, then the raw peer entries. AnswerConnect puts
    // action 1 and the transaction identifier in front of it.
    return [=](const TUniString&) { return I32(AInterval) + I32(ALeechers) + I32(ASeeders) + APeers; };
  }
};

}  // namespace

TEST(TrackerUDPAddressTest, AddressMustCarryAPort) {
  Common::TThreadPool pool(0, 1);
  // Each URL lacks a usable port: none at all, an empty one after the colon, an IPv6 literal
  // without one, or a port with no host.
  for (const char* url : {"udp://tracker.example/announce", "udp://tracker.example:/announce", "udp://[::1]/announce",
                          "udp://:6969/announce"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(TUDPTracker(pool, InfoHash, 1, 60, 60, url, PeerID), Bittorrent::ETrackerException);
  }
  // A path after the port is optional.
  EXPECT_NO_THROW(TUDPTracker(pool, InfoHash, 1, 60, 60, "udp://tracker.example:6969", PeerID));
  EXPECT_NO_THROW(TUDPTracker(pool, InfoHash, 1, 60, 60, "udp://[::1]:6969/announce", PeerID));
}

TEST_F(TrackerUDPTest, ConnectThenAnnounceByteForByte) {
  // Two peers after the header make an answer of 8 + 12 + 12 bytes.
  FServer.AnswerConnect(Body(1800, 4, 5, Peer(1, 6881) + Peer(2, 80)));
  auto tracker = NewTracker();
  tracker->SetBytesDownloaded(0x0102);
  // A byte count left of -1 is sent as eight FF bytes, and 0x7FFFFFFFFFFFFFFF checks the top byte
  // of a 64-bit field.
  tracker->SetBytesLeft(-1);
  tracker->SetBytesUploaded(0x7FFFFFFFFFFFFFFF);
  Announce(*tracker);

  const auto requests = FServer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const TUniString& connect = requests[0];
  // A connect carries the eight fixed leading bytes, action 0 and a transaction identifier: 16
  // bytes in all.
  ASSERT_EQ(connect.Len(), 16);
  EXPECT_EQ(connect.Copy(0, 12).ToHexString(), "0000041727101980" "00000000");
  const int32_t tid = ReadI32(connect, 12);
  // Only the sign of the identifier is checked, because the tracker chooses its value.
  EXPECT_GE(tid, 0);

  const TUniString& announce = requests[1];
  // The 98 bytes are 16 of header, 20 of info hash and 20 of peer id, three 8-byte counters, a
  // 4-byte event and a 4-byte address, a 4-byte key, the FFFFFFFF field and a 2-byte port.
  ASSERT_EQ(announce.Len(), 98);
  EXPECT_EQ(announce.Copy(0, 16), BE(TScriptedTracker::ConnectionID, 8) + I32(1) + I32(tid));
  EXPECT_EQ(announce.Copy(16, 20), InfoHash);
  EXPECT_EQ(announce.Copy(36, 20), PeerID);
  // Downloaded, left and uploaded, in that order, each eight bytes big-endian.
  EXPECT_EQ(announce.Copy(56, 24).ToHexString(), "0000000000000102" "FFFFFFFFFFFFFFFF" "7FFFFFFFFFFFFFFF");
  EXPECT_EQ(announce.Copy(80, 8).ToHexString(), "0000000000000000");  // no event, the sender's address
  const int32_t key = ReadI32(announce, 88);
  EXPECT_GE(key, 0);
  // FFFFFFFF is -1 as a signed 32-bit field, and 1AE1 is 6881, the port that NewTracker gives the
  // constructor.
  EXPECT_EQ(announce.Copy(92, 6).ToHexString(), "FFFFFFFF1AE1");

  // The answered interval replaces the 777 the tracker was built with.
  EXPECT_EQ(tracker->GetAnnounceInterval(), 1800);
  EXPECT_EQ(tracker->GetLeechers(), 4);
  EXPECT_EQ(tracker->GetSeeders(), 5);
  EXPECT_EQ(FLog.Peers(), (std::vector<std::string>{"10.0.0.1:6881", "10.0.0.2:80"}));
}

TEST_F(TrackerUDPTest, DatagramsLeaveFromTheLocalAddress) {
  FServer.AnswerConnect(Body(1800, 0, 0));
  auto tracker = NewTracker();
  tracker->SetLocalAddress("127.0.0.5");
  Announce(*tracker);
  EXPECT_EQ(FServer.Senders(), (std::vector<std::string>{"127.0.0.5", "127.0.0.5"}));
  EXPECT_EQ(tracker->GetAnnounceInterval(), 1800);
}

TEST_F(TrackerUDPTest, ConnectionIdentifierIsHeldForOneMinute) {
  FServer.AnswerConnect(Body(0, 0, 0));  // interval 0: every sweep announces
  auto tracker = NewTracker();
  Announce(*tracker);
  FClock.Advance(59s);
  Announce(*tracker);
  FClock.Advance(1s);
  Announce(*tracker);
  const auto requests = FServer.Requests();
  std::vector<int32_t> actions;
  for (const auto& request : requests) actions.push_back(ReadI32(request, 8));
  // Sweeps run at 0 s, 59 s and 60 s. The one at 59 s reuses the held connection; at 60 s the
  // identifier is a minute old, so a fresh connect comes before the announce.
  EXPECT_EQ(actions, (std::vector<int32_t>{0, 1, 1, 0, 1}));
  const int32_t firstTid = ReadI32(requests[0], 12), secondTid = ReadI32(requests[3], 12);
  // An announce on a held connection repeats the transaction identifier of the connect that
  // obtained it.
  EXPECT_EQ(ReadI32(requests[2], 12), firstTid);
  EXPECT_NE(secondTid, firstTid);
  EXPECT_EQ(ReadI32(requests[4], 12), secondTid);
  EXPECT_EQ(ReadI32(requests[1], 88), ReadI32(requests[4], 88));  // the key stays
}

TEST_F(TrackerUDPTest, AnnounceAnswers) {
  struct TCase {
    const char* Name;
    TScriptedTracker::TAnswer Answer;
    int32_t Interval;
    std::vector<std::string> Peers;
  };
  // Builds an announce answer from the request's transaction identifier.
  const auto announce = [](std::function<std::optional<TUniString>(int32_t ATid)> AReply) -> TScriptedTracker::TAnswer {
    return [=](const TUniString& R) -> std::optional<TUniString> {
      const int32_t tid = ReadI32(R, 12);
      // The connect is always answered, so only the announce answer differs from case to case.
      if (ReadI32(R, 8) == 0) return I32(0) + I32(tid) + BE(TScriptedTracker::ConnectionID, 8);
      return AReply(tid);
    };
  };
  // Interval 900, leechers 1, seeders 2. These 12 bytes plus the 8 bytes of action and identifier
  // make the 20-byte case.
  const TUniString header = I32(900) + I32(1) + I32(2);
  // Accepted answers keep 900, and every rejected one expects 60. The 29-byte answer holds a whole
  // peer plus three stray bytes; the stray remainder drops the peers but keeps the interval.
  const TCase cases[] = {
      {"20 bytes: no peer", announce([&](int32_t T) { return I32(1) + I32(T) + header; }), 900, {}},
      {"26 bytes: one peer", announce([&](int32_t T) { return I32(1) + I32(T) + header + Peer(7, 7); }), 900,
       {"10.0.0.7:7"}},
      {"29 bytes: no peer", announce([&](int32_t T) { return I32(1) + I32(T) + header + Peer(7, 7) + "abc"; }), 900, {}},
      {"19 bytes", announce([&](int32_t T) { return I32(1) + I32(T) + header.Copy(0, 11); }), 60, {}},
      {"8 bytes", announce([&](int32_t T) { return I32(1) + I32(T); }), 60, {}},
      {"3 bytes", announce([&](int32_t) { return TUniString("abc"); }), 60, {}},
      {"error answer", announce([&](int32_t T) { return I32(3) + I32(T) + TUniString("torrent not registered"); }), 60, {}},
      {"wrong transaction identifier", announce([&](int32_t T) { return I32(1) + I32(T ^ 1) + header; }), 60, {}},
      {"scrape action", announce([&](int32_t T) { return I32(2) + I32(T) + header; }), 60, {}},
      {"no answer", announce([&](int32_t) -> std::optional<TUniString> { return std::nullopt; }), 60, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FServer.Script(c.Answer);
    // Each case gets a fresh tracker and its own peer log, so peers from an earlier case cannot
    // show up.
    TPeerLog log;
    auto tracker = NewTracker();
    tracker->SetOnResponsePeerInfo(log.Callback());
    Announce(*tracker);
    EXPECT_EQ(tracker->GetAnnounceInterval(), c.Interval);
    EXPECT_EQ(log.Peers(), c.Peers);
  }
}

TEST_F(TrackerUDPTest, FailedConnectLeavesTheTrackerNotConnected) {
  const std::vector<std::pair<const char*, TScriptedTracker::TAnswer>> answers = {
      {"wrong transaction identifier",
       [](const TUniString& R) -> std::optional<TUniString> {
         // Echoes the identifier plus one, so the connect answer never matches the request.
         return I32(0) + I32(ReadI32(R, 12) + 1) + BE(TScriptedTracker::ConnectionID, 8);
       }},
      {"15 bytes", [](const TUniString& R) -> std::optional<TUniString> {
         // One byte short of the 16-byte connect answer.
         return (I32(0) + I32(ReadI32(R, 12)) + BE(TScriptedTracker::ConnectionID, 8)).Copy(0, 15);
       }},
      {"no answer", [](const TUniString&) -> std::optional<TUniString> { return std::nullopt; }},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    FServer.Script(answer);
    // An announce interval of 0 makes the tracker due to announce on every sweep.
    auto tracker = NewTracker(0);
    const size_t before = FServer.Requests().size();
    Sweep(*tracker);  // a failed connect; the retrack has no connection to use
    EXPECT_EQ(tracker->GetAnnounceInterval(), 60);
    FServer.AnswerConnect(Body(1800, 0, 0));
    // Advancing 60 s lets the 60-second interval left by the failure run out.
    FClock.Advance(60s);
    Announce(*tracker);  // connects again
    const auto requests = FServer.Requests();
    // Three datagrams: the one failed connect from the first sweep, then a fresh connect and its
    // announce. The failed sweep sent neither an announce nor a scrape.
    ASSERT_EQ(requests.size(), before + 3);
    EXPECT_EQ(ReadI32(requests[before], 8), 0);
    EXPECT_EQ(ReadI32(requests[before + 1], 8), 0);
    EXPECT_EQ(ReadI32(requests[before + 2], 8), 1);
    EXPECT_EQ(tracker->GetAnnounceInterval(), 1800);
  }
}

TEST_F(TrackerUDPTest, RetrackAnnouncesAgainWhenSeedersGrow) {
  // Atomic because the listener's receive path reads it while the test thread changes it.
  std::atomic<int32_t> scrapeSeeders{5};
  // The scrape request is 36 bytes: ConnectionID, action and transaction identifier, then one info
  // hash.
  FServer.AnswerConnect(Body(1800, 3, 5), [&](const TUniString& R) {
    EXPECT_EQ(R.Len(), 36);
    EXPECT_EQ(R.Copy(0, 8), BE(TScriptedTracker::ConnectionID, 8));
    EXPECT_EQ(R.Copy(16, 20), InfoHash);
    // Seeders come first in the scrape body and are compared with the 5 seeders the announce
    // reported.
    return I32(scrapeSeeders.load()) + I32(100) + I32(3);
  });
  // A retrack interval of 30 makes the retrack due before the one-minute connection identifier
  // runs out.
  auto tracker = NewTracker(777, 30);
  Sweep(*tracker);  // connect, announce, scrape with as many seeders as announced
  EXPECT_EQ(tracker->GetAnnounceInterval(), 1800);
  scrapeSeeders = 6;
  FClock.Advance(29s);  // the retrack is not due yet
  Sweep(*tracker);
  FClock.Advance(1s);  // due, and the connection identifier is still held
  Sweep(*tracker);
  // Scrape seeders (6) above the announced 5 set the interval to 1, so the next sweep announces.
  // The action list shows that no announce goes out in this sweep.
  EXPECT_EQ(tracker->GetAnnounceInterval(), 1);
  std::vector<int32_t> actions;
  for (const auto& request : FServer.Requests()) actions.push_back(ReadI32(request, 8));
  EXPECT_EQ(actions, (std::vector<int32_t>{0, 1, 2, 2}));
}

TEST_F(TrackerUDPTest, RetrackNeedsAHeldConnectionAndItsFailureChangesNothing) {
  // Nine seeders are announced; scrapes reach the server but get no reply.
  FServer.AnswerConnect(Body(1800, 0, 9));  // scrapes go unanswered
  auto tracker = NewTracker();
  Sweep(*tracker);
  EXPECT_EQ(tracker->GetAnnounceInterval(), 1800);
  FClock.Advance(120s);  // the connection identifier has expired: the retrack sends nothing
  Sweep(*tracker);
  std::vector<int32_t> actions;
  for (const auto& request : FServer.Requests()) actions.push_back(ReadI32(request, 8));
  // Only the first sweep's scrape appears. The second sweep also sends no announce, since 120 s
  // falls short of the 1800 s interval.
  EXPECT_EQ(actions, (std::vector<int32_t>{0, 1, 2}));
  // A failed scrape leaves the announced interval in place.
  EXPECT_EQ(tracker->GetAnnounceInterval(), 1800);
}

TEST_F(TrackerUDPTest, ProxyThatCannotCarryDatagramsFailsTheAnnounce) {
  FServer.AnswerConnect(Body(1800, 0, 0));
  for (const auto kind : {Proxy::TProxyType::ptSOCKS4, Proxy::TProxyType::ptHTTP}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto tracker = NewTracker();
    tracker->SetProxy(Proxy::CreateProxy(kind, "127.0.0.1", 1080, "", ""));
    Announce(*tracker);
    // A proxy that cannot carry the announce yields the same interval of 60 as the other failures.
    EXPECT_EQ(tracker->GetAnnounceInterval(), 60);
  }
  EXPECT_TRUE(FServer.Requests().empty());  // nothing went around the proxy
}

TEST_F(TrackerUDPTest, AnUnansweredAnnounceIsKeptAsTheLastError) {
  auto tracker = NewTracker();
  Announce(*tracker);  // the scripted tracker answers nothing yet
  // The default script answers the connect but not the announce, and the announce's time-out is
  // recorded as the last error.
  EXPECT_EQ(tracker->GetLastError(), "UDP tracker has no response");
  FServer.AnswerConnect(Body(1800, 0, 0));
  // Sixty-one seconds pass both the held connection's minute and the 60-second interval, so the
  // next sweep connects again and announces.
  FClock.Advance(61s);
  Announce(*tracker);
  EXPECT_EQ(tracker->GetAnnounceInterval(), 1800);
  // A successful announce clears the stored error.
  EXPECT_EQ(tracker->GetLastError(), "");
}

// A tracker reached over IPv6 answers with 18-byte entries; one reached over IPv4 keeps 6-byte ones (whose
// tests are above). Addresses no peer can have are left out; a remainder that is not whole entries
// delivers none.
TEST(TrackerUDPOverIPv6Test, AnswersCarryIPv6Peers) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  // CompactAddress6 returns an optional; every address here is valid, so it is dereferenced
  // directly.
  const auto peer6 = [](const std::string& AHost, uint16_t APort) { return *DHT::CompactAddress6(AHost, APort); };
  struct TCase {
    const char* Name;
    TUniString Peers;
    std::vector<std::string> Delivered;
  };
  // The unusable entries are the unspecified address, a link-local one, a multicast one and a port
  // of 0, so only the last entry survives.
  const TCase cases[] = {
      {"two peers in order", peer6("::1", 7001) + peer6("2001:db8::9", 65535), {"::1:7001", "2001:db8::9:65535"}},
      {"unusable addresses left out", peer6("::", 1) + peer6("fe80::1", 2) + peer6("ff02::1", 3) + peer6("::1", 0) +
                                          peer6("::1", 4), {"::1:4"}},
      {"6-byte entries are not whole ones", Peer(7, 7), {}},
      {"19 bytes", peer6("::1", 1) + TUniString("x"), {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Common::TThreadPool pool(0, 2);
    // Each case gets its own pool and IPv6 server, so its requests and senders start empty.
    TScriptedTracker server("::1");
    server.AnswerConnect([&](const TUniString&) { return I32(900) + I32(1) + I32(2) + c.Peers; });
    TPeerLog log;
    auto tracker = std::make_shared<TUDPTracker>(pool, InfoHash, 6881, 777, 60, server.URL(), PeerID);
    tracker->SetOnResponsePeerInfo(log.Callback());
    tracker->SetReceiveTimeout(300ms);
    tracker->SetAllowRetrack(false);
    Sweep(*tracker);
    // Dropped or ignored peers leave the answered interval of 900 in place.
    EXPECT_EQ(tracker->GetAnnounceInterval(), 900);
    EXPECT_EQ(log.Peers(), c.Delivered);
    // Both the connect and the announce arrive from ::1.
    EXPECT_EQ(server.Senders(), std::vector<std::string>(2, "::1"));
  }
}
