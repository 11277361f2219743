// The HTTP tracker against a canned HTTP server on loopback: the request it sends, how each answer moves its
// intervals and which peers it delivers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "Bittorrent.Tracker.HTTP.h"
#include "Bittorrent.Tracker.HTTPS.h"
#include "DHT.Peer.h"
#include "TestSupport.h"
#include "TrackerTestSupport.h"

using namespace TrackerTest;
using Basic::TUniString;
using Bittorrent::THTTPTracker;

namespace {

const TUniString InfoHash = Basic::UniStringFromHex("263D2B41007F2021FF7E7E22232F3F3A2D5F2E2A");

// Builds a 6-byte compact IPv4 peer entry: the four address bytes, then the port with its high
// byte first. For example, port 6881 (0x1AE1) becomes the bytes 0x1A, 0xE1.
std::string CompactPeer(uint8_t A, uint8_t B, uint8_t C, uint8_t D, uint16_t APort) {
  return std::string{static_cast<char>(A), static_cast<char>(B), static_cast<char>(C), static_cast<char>(D),
                     static_cast<char>(APort >> 8), static_cast<char>(APort & 0xFF)};
}

// An 18-byte IPv6 entry of a numeric address.
std::string CompactPeer6(const std::string& AHost, uint16_t APort) {
  // When AHost is not a numeric IPv6 address, the result is empty and the helper throws, so a
  // mistyped case fails loudly instead of building a short entry.
  const auto entry = DHT::CompactAddress6(AHost, APort);
  if (!entry) throw std::invalid_argument("not an IPv6 address: " + AHost);
  return entry->AsAnsiString();
}

// Bencodes a byte string as its byte count, a colon and the bytes, e.g. Str("abc") is "3:abc". The
// size is taken from std::string, so entries holding NUL bytes are counted correctly.
std::string Str(const std::string& AText) { return std::to_string(AText.size()) + ":" + AText; }

class TrackerHTTPTest : public ::testing::Test {
protected:
  Common::TThreadPool FPool{0, 2};
  // The fake clock moves only when a test calls Advance, so an interval elapses only when a test
  // says so.
  TFakeClock FClock;
  TTestHTTPServer FServer;
  TPeerLog FLog;

  // The default announce interval of 777 is one that no canned answer sets, so a result of 777
  // shows the answer left the interval untouched. The peer id includes '&', '=', '+', a space and
  // a control byte so that the encoding of peer_id is checked too.
  template <typename TKind = THTTPTracker>
  std::shared_ptr<TKind> NewTracker(const std::string& AURL, int32_t AAnnounceInterval = 777) {
    auto tracker = std::make_shared<TKind>(FPool, InfoHash, 6881, AAnnounceInterval, 60, AURL,
                                           TUniString("-ZT0001-abc&=+ \x01xyzw"));
    // Every tracker reads the fake clock and reports its peers into FLog, unless a test installs a
    // callback of its own.
    tracker->SetClock(FClock.Func());
    tracker->SetOnResponsePeerInfo(FLog.Callback());
    // Short timeouts limit how long the stalling and endless-body cases can hold up a sweep.
    tracker->SetTimeouts(1000ms, 1500ms);
    return tracker;
  }
  // One announce without a retrack.
  void Announce(THTTPTracker& ATracker) {
    // With retrack off, no scrape request is sent, so FServer.Targets() holds only announce
    // requests and tests can count them exactly.
    ATracker.SetAllowRetrack(false);
    Sweep(ATracker);
  }
};

}  // namespace

TEST(TrackerURLTest, PercentEncodingKeepsOnlyUnreservedPrintables) {
  struct TCase { const char* Hex; const char* Encoded; };
  // Letters and "-._~!/?:" pass through unchanged. Every other byte, including space, NUL and
  // bytes above 0x7F, becomes %XX with upper-case hex. Empty input gives empty output.
  const TCase cases[] = {
      {"263D2B", "%26%3D%2B"},
      {"41", "A"},
      {"007F", "%00%7F"},
      {"222324252A3C3E5B5C5D5E607B7C7D", "%22%23%24%25%2A%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {"2D2E5F7E212F3F3A", "-._~!/?:"},
      {"20FF80", "%20%FF%80"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Hex);
    EXPECT_EQ(Bittorrent::TrackerURLEncode(Basic::UniStringFromHex(c.Hex)), c.Encoded);
  }
}

TEST(TrackerURLTest, ScrapeAddressDerivation) {
  struct TCase { const char* Announce; const char* Scrape; };
  // The last path segment must begin with "announce", matched without regard to case. That word is
  // replaced by lower-case "scrape", keeping any suffix ("announcer" becomes "scraper") and the
  // query. If the word appears only in the query, or the segment is empty or shorter than the
  // word, the result is empty.
  const TCase cases[] = {
      {"http://t.example/announce", "http://t.example/scrape"},
      {"http://t.example:6969/x/announce.php?passkey=1", "http://t.example:6969/x/scrape.php?passkey=1"},
      {"http://t.example/ANNOUNCE", "http://t.example/scrape"},
      {"http://t.example/announcer", "http://t.example/scraper"},
      {"http://t.example/announc", ""},
      {"http://t.example/a", ""},
      {"http://t.example/tracker?x=announce", ""},
      {"http://t.example/x/announce/", ""},
      {"announce", "scrape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Announce);
    EXPECT_EQ(Bittorrent::ScrapeURLFromAnnounce(c.Announce), c.Scrape);
  }
}

// Both trackers leave from an IPv4 address: with none, a global IPv6 address of the machine would add its
// "ipv6" key to the query.
TEST_F(TrackerHTTPTest, AnnounceSendsTheExactQuery) {
  FServer.AnswerWith("d8:intervali1800e5:peers0:e");
  auto tracker = NewTracker(FServer.URL("/announce"));
  tracker->SetLocalAddress("127.0.0.1");
  // 1099511627776 is 2^40, beyond 32 bits, so the counters must be written as 64-bit decimals. A
  // negative "left" is sent as -3 unchanged.
  tracker->SetBytesUploaded(5);
  tracker->SetBytesDownloaded(1099511627776);
  tracker->SetBytesLeft(-3);
  tracker->SetBytesCorrupt(16384);
  Announce(*tracker);
  // This URL already carries a query, so the parameters are joined with '&' rather than '?'. Its
  // counters were never set, so each is sent as 0.
  auto withQuery = NewTracker(FServer.URL("/announce.php?passkey=k"));
  withQuery->SetLocalAddress("127.0.0.1");
  Announce(*withQuery);
  const std::string query =
      "info_hash=%26%3D%2BA%00%7F%20!%FF~~%22%23/?:-_.%2A"
      "&peer_id=-ZT0001-abc%26%3D%2B%20%01xyzw";
  // Exactly two targets means each Announce sent one request and no scrape.
  ASSERT_EQ(FServer.Targets().size(), 2u);
  EXPECT_EQ(FServer.Targets()[0], "/announce?" + query +
                                      "&port=6881&uploaded=5&downloaded=1099511627776&left=-3&corrupt=16384"
                                      "&numwant=200&compact=1&no_peer_id=1");
  EXPECT_EQ(FServer.Targets()[1], "/announce.php?passkey=k&" + query +
                                      "&port=6881&uploaded=0&downloaded=0&left=0&corrupt=0"
                                      "&numwant=200&compact=1&no_peer_id=1");
}

TEST_F(TrackerHTTPTest, RequestsLeaveFromTheLocalAddress) {
  FServer.AnswerWith("d8:intervali1800e5:peers0:e");
  auto tracker = NewTracker(FServer.URL("/announce"));
  tracker->SetLocalAddress("127.0.0.5");
  Announce(*tracker);
  EXPECT_EQ(FServer.Senders(), std::vector<std::string>{"127.0.0.5"});
  EXPECT_EQ(tracker->GetAnnounceInterval(), 1800);
}

TEST_F(TrackerHTTPTest, AnnounceAnswers) {
  struct TCase {
    const char* Name;
    std::string Body;
    int32_t Interval;
    std::vector<std::string> Peers;
  };
  const std::string twoPeers = CompactPeer(1, 2, 3, 4, 6881) + CompactPeer(10, 0, 0, 255, 65535);
  // Expected intervals separate three outcomes: 777 (left unchanged), the answer's value (success)
  // and 60 (failure). A failure reason or a peers length that is not a multiple of 6 fails the
  // whole answer. A bad peers6 length also drops valid IPv4 peers. An interval of 4294967301 (2^32
  // + 5) keeps 5. Bytes after the first complete value are ignored.
  const TCase cases[] = {
      {"compact peers in order", "d8:intervali1800e5:peers" + Str(twoPeers) + "e", 1800,
       {"1.2.3.4:6881", "10.0.0.255:65535"}},
      {"failure reason wins over peers", "d14:failure reason6:banned8:intervali1800e5:peers" + Str(twoPeers) + "e",
       60, {}},
      {"13-byte compact peers", "d8:intervali1800e5:peers" + Str(twoPeers + "x") + "e", 60, {}},
      {"peer dictionaries are not read", "d8:intervali900e5:peersld2:ip7:1.1.1.14:porti1eeee", 900, {}},
      {"integer peers", "d8:intervali900e5:peersi5ee", 60, {}},
      {"no peers", "d8:intervali900ee", 60, {}},
      {"no interval", "d5:peers" + Str(CompactPeer(1, 2, 3, 4, 1)) + "e", 60, {"1.2.3.4:1"}},
      {"interval as text", "d8:interval4:18005:peers0:e", 60, {}},
      {"interval keeps its low 32 bits", "d8:intervali4294967301e5:peers0:e", 5, {}},
      {"not a dictionary", "l8:intervali900ee", 60, {}},
      {"failure reason not text", "d14:failure reasoni1ee", 60, {}},
      {"invalid bencoding", "d8:intervali900", 60, {}},
      {"trailing bytes after the first value", "d8:intervali900e5:peers0:eGARBAGE<html>", 900, {}},
      {"empty body changes nothing", "", 777, {}},
      {"IPv6 peers after the IPv4 ones",
       "d8:intervali900e5:peers" + Str(CompactPeer(1, 2, 3, 4, 1)) + "6:peers6" +
           Str(CompactPeer6("2001:db8::1", 6881) + CompactPeer6("::1", 2)) + "e",
       900, {"1.2.3.4:1", "2001:db8::1:6881", "::1:2"}},
      {"IPv6 peers alone", "d8:intervali900e6:peers6" + Str(CompactPeer6("2001:db8::1", 6881)) + "e", 900,
       {"2001:db8::1:6881"}},
      {"a v4-mapped entry is the IPv4 peer",
       "d8:intervali900e6:peers6" + Str(std::string(10, '\0') + "\xFF\xFF" + CompactPeer(10, 0, 0, 1, 7)) + "e", 900,
       {"10.0.0.1:7"}},
      {"addresses no peer has are left out",
       "d8:intervali900e5:peers" +
           Str(CompactPeer(0, 0, 0, 0, 1) + CompactPeer(224, 0, 0, 1, 1) + CompactPeer(1, 2, 3, 4, 0) +
               CompactPeer(255, 255, 255, 255, 1) + CompactPeer(5, 6, 7, 8, 9)) +
           "6:peers6" +
           Str(CompactPeer6("::", 1) + CompactPeer6("fe80::1", 1) + CompactPeer6("ff02::1", 1) +
               CompactPeer6("2001:db8::1", 0) + CompactPeer6("2001:db8::2", 2)) +
           "e",
       900, {"5.6.7.8:9", "2001:db8::2:2"}},
      {"17-byte IPv6 peers deliver no peer at all",
       "d8:intervali900e5:peers" + Str(twoPeers) + "6:peers6" + Str(CompactPeer6("::1", 1).substr(1)) + "e", 60, {}},
      {"19-byte IPv6 peers", "d8:intervali900e6:peers6" + Str(CompactPeer6("::1", 1) + "x") + "e", 60, {}},
      {"integer IPv6 peers", "d8:intervali900e6:peers6i5ee", 60, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FServer.AnswerWith(c.Body);
    TPeerLog log;
    auto tracker = NewTracker(FServer.URL("/announce"));
    // A fresh log per case keeps peers from earlier cases out of the comparison.
    tracker->SetOnResponsePeerInfo(log.Callback());
    Announce(*tracker);
    EXPECT_EQ(tracker->GetAnnounceInterval(), c.Interval);
    EXPECT_EQ(log.Peers(), c.Peers);
  }
}

TEST_F(TrackerHTTPTest, TransportFailuresSetTheAnnounceIntervalTo60) {
  struct TCase {
    const char* Name;
    TTestHTTPServer::THandler Handler;
  };
  const std::string valid = "d8:intervali900e5:peers0:e";
  // Status 404 and 500 fail even though their bodies are valid, so a body is read only from a
  // successful answer.
  const TCase cases[] = {
      {"status 404", [&](const std::string&, Net::TTcpSocket& S) { TTestHTTPServer::Reply(S, 404, valid); }},
      {"status 500", [&](const std::string&, Net::TTcpSocket& S) { TTestHTTPServer::Reply(S, 500, valid); }},
      {"connection closed without an answer", [](const std::string&, Net::TTcpSocket& S) { S.Close(); }},
      {"redirect loop", [](const std::string& T, Net::TTcpSocket& S) {
         // The Location is built from the target just received, so every hop differs and the loop
         // can end only at the client's redirect limit.
         TTestHTTPServer::Reply(S, 302, "", "Location: " + T + "&again=1\r\n");
       }},
      {"redirect to https on a plain HTTP tracker", [](const std::string&, Net::TTcpSocket& S) {
         TTestHTTPServer::Reply(S, 302, "", "Location: https://127.0.0.1:1/announce\r\n");
       }},
      {"redirect to another scheme", [](const std::string&, Net::TTcpSocket& S) {
         TTestHTTPServer::Reply(S, 302, "", "Location: file:///etc/passwd\r\n");
       }},
      {"body larger than 4 MiB", [&](const std::string&, Net::TTcpSocket& S) {
         // Well-formed: only its size makes it fail.
         TTestHTTPServer::Reply(S, 200, "d8:intervali900e5:peers0:3:pad" + Str(std::string(5 << 20, 'x')) + "e");
       }},
      {"endless chunked body", [](const std::string&, Net::TTcpSocket& S) {
         S.WriteAll("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 5000ms);
         // The chunk-size line is hexadecimal: "10000" is 65536 bytes, matching the 0x10000
         // payload.
         const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
         for (int i = 0; i < 200; ++i) S.WriteAll(chunk, 5000ms);  // 12.5 MiB unless the client stops
       }},
      {"server that stalls after the headers", [](const std::string&, Net::TTcpSocket& S) {
         // Content-Length promises 100 bytes, but only the 8 bytes "d8:inter" are sent.
         S.WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nd8:inter", 5000ms);
         char byte;
         S.ReadSome(&byte, 1, 10000ms);  // until the client gives up
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FServer.SetHandler(c.Handler);
    // The URL already carries "?x=1", so the redirect loop's added "&again=1" stays a well-formed
    // query.
    auto tracker = NewTracker(FServer.URL("/announce?x=1"));
    Announce(*tracker);
    EXPECT_EQ(tracker->GetAnnounceInterval(), 60);
  }
  // Port 1 on loopback normally has no listener, so the connection is refused.
  auto unreachable = NewTracker("http://127.0.0.1:1/announce");
  Announce(*unreachable);
  EXPECT_EQ(unreachable->GetAnnounceInterval(), 60);
}

TEST_F(TrackerHTTPTest, RedirectsAreFollowed) {
  FServer.SetHandler([](const std::string& ATarget, Net::TTcpSocket& ASocket) {
    // substr(4) keeps everything after "/old", query included, and the relative Location is
    // resolved against the same server.
    if (ATarget.starts_with("/old"))
      TTestHTTPServer::Reply(ASocket, 301, "", "Location: /new" + ATarget.substr(4) + "\r\n");
    else
      TTestHTTPServer::Reply(ASocket, 200, "d8:intervali1234e5:peers" + Str(CompactPeer(9, 9, 9, 9, 9)) + "e");
  });
  auto tracker = NewTracker(FServer.URL("/old/announce"));
  Announce(*tracker);
  EXPECT_EQ(tracker->GetAnnounceInterval(), 1234);
  EXPECT_EQ(FLog.Peers(), std::vector<std::string>{"9.9.9.9:9"});
  // Two targets: the original request and the redirected one.
  ASSERT_EQ(FServer.Targets().size(), 2u);
  EXPECT_TRUE(FServer.Targets()[1].starts_with("/new/announce?info_hash="));
}

TEST_F(TrackerHTTPTest, RetrackReadsTheCountsOfItsTorrentAndTheMinimumInterval) {
  // The raw 20 bytes, used as the key in the scrape "files" dictionary.
  const std::string infoHash = InfoHash.AsAnsiString();
  FServer.SetHandler([&](const std::string& ATarget, Net::TTcpSocket& ASocket) {
    if (ATarget.starts_with("/announce"))
      TTestHTTPServer::Reply(ASocket, 200, "d8:intervali1800e5:peers0:e");
    else
      TTestHTTPServer::Reply(ASocket, 200,
                             "d5:filesd" + Str(std::string(20, 'z')) + "d8:completei99e10:downloadedi99e10:incompletei99ee" +
                                 Str(infoHash) + "d8:completei7e10:downloadedi12e10:incompletei3eee"
                                 "5:flagsd20:min_request_intervali300eee");
  });
  auto tracker = NewTracker(FServer.URL("/announce"));
  Sweep(*tracker);
  ASSERT_EQ(FServer.Targets().size(), 2u);
  // The scrape target comes from "/announce" and carries only the info_hash parameter.
  EXPECT_EQ(FServer.Targets()[1], "/scrape?info_hash=" + Bittorrent::TrackerURLEncode(InfoHash));
  EXPECT_EQ(tracker->GetCompleted(), 7);
  EXPECT_EQ(tracker->GetDownloaded(), 12);
  EXPECT_EQ(tracker->GetIncompleted(), 3);
  // The scrape's "min_request_interval" becomes the retrack interval, while the announce interval
  // stays at the 1800 set by the announce answer.
  EXPECT_EQ(tracker->GetRetrackInterval(), 300);
  EXPECT_EQ(tracker->GetAnnounceInterval(), 1800);
}

TEST_F(TrackerHTTPTest, FailedRetrackSetsTheAnnounceIntervalTo60) {
  const std::string infoHash = InfoHash.AsAnsiString();
  // Each of these answers is a failed scrape, and the expectations below show it resets both
  // intervals to 60, overriding the 1800 that the successful announce had set.
  const std::vector<std::pair<const char*, std::string>> answers = {
      {"status 404", ""},
      {"torrent not among the files", "d5:filesdee"},
      {"count missing", "d5:filesd" + Str(infoHash) + "d8:completei1e10:downloadedi1eeee"},
      {"flags not a dictionary", "d5:filesd" + Str(infoHash) +
                                     "d8:completei1e10:downloadedi1e10:incompletei1eee5:flagsi1ee"},
  };
  for (const auto& [name, body] : answers) {
    SCOPED_TRACE(name);
    FServer.SetHandler([&](const std::string& ATarget, Net::TTcpSocket& ASocket) {
      if (ATarget.starts_with("/announce"))
        TTestHTTPServer::Reply(ASocket, 200, "d8:intervali1800e5:peers0:e");
      else
        TTestHTTPServer::Reply(ASocket, body.empty() ? 404 : 200, body);
    });
    auto tracker = NewTracker(FServer.URL("/announce"));
    Sweep(*tracker);
    EXPECT_EQ(tracker->GetAnnounceInterval(), 60);
    EXPECT_EQ(tracker->GetRetrackInterval(), 60);
  }
}

TEST_F(TrackerHTTPTest, AnnounceAddressWithoutScrapeNeverRetracks) {
  FServer.AnswerWith("d8:intervali1800e5:peers0:e");
  // "/tracker" has no "announce" segment, so there is no scrape address.
  auto tracker = NewTracker(FServer.URL("/tracker"));
  EXPECT_EQ(tracker->GetScrapeURL(), "");
  Sweep(*tracker);
  // After 120 s the announce interval of 1800 has not elapsed, and the tracker has no scrape
  // address, so the second sweep sends nothing and the single target is the first announce.
  FClock.Advance(120s);
  Sweep(*tracker);
  EXPECT_EQ(FServer.Targets().size(), 1u);
}

TEST_F(TrackerHTTPTest, HttpsTrackerInsistsOnTLS) {
  FServer.AnswerWith("d8:intervali1800e5:peers0:e");
  // This points at the plain HTTP server, so the TLS handshake fails and the announce counts as
  // failed instead of falling back to plain HTTP.
  auto tracker = NewTracker<Bittorrent::THTTPSTracker>("https://127.0.0.1:" + std::to_string(FServer.Port()) + "/announce");
  Announce(*tracker);
  EXPECT_EQ(tracker->GetAnnounceInterval(), 60);
}

// A failed request leaves one line the application can show: what went wrong, with the address for a
// tracker that cannot be reached; the next request that succeeds clears it.
TEST_F(TrackerHTTPTest, TheLastFailureIsKeptAsOneLineUntilARequestSucceeds) {
  struct TCase {
    const char* Name;
    std::string URL;
    TTestHTTPServer::THandler Handler;
    std::string Expected;  // a regular expression
  };
  const TCase cases[] = {
      {"refused", "http://127.0.0.1:1/announce", nullptr, "^HTTP request failed: .*127\\.0\\.0\\.1 port 1.*$"},
      {"status 503", FServer.URL("/announce"),
       [](const std::string&, Net::TTcpSocket& S) { TTestHTTPServer::Reply(S, 503, "busy"); }, "^HTTP status 503$"},
      {"failure reason", FServer.URL("/announce"),
       [](const std::string&, Net::TTcpSocket& S) { TTestHTTPServer::Reply(S, 200, "d14:failure reason12:unregisterede"); },
       "^unregistered$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FServer.SetHandler(c.Handler);
    auto tracker = NewTracker(c.URL);
    // A fresh tracker starts with no error.
    EXPECT_EQ(tracker->GetLastError(), "");
    Announce(*tracker);
    const std::string error = tracker->GetLastError();
    EXPECT_TRUE(std::regex_match(error, std::regex(c.Expected))) << error;
    // The message must stay on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  FServer.AnswerWith("d8:intervali900e5:peers0:e");
  auto tracker = NewTracker(FServer.URL("/announce"));
  FServer.SetHandler([](const std::string&, Net::TTcpSocket& S) { TTestHTTPServer::Reply(S, 500, ""); });
  Announce(*tracker);
  EXPECT_EQ(tracker->GetLastError(), "HTTP status 500");
  FServer.AnswerWith("d8:intervali900e5:peers0:e");
  // After the failure the announce interval is 60, so advancing 61 s makes the next announce due.
  // Its success clears the error.
  FClock.Advance(61s);
  Announce(*tracker);
  EXPECT_EQ(tracker->GetLastError(), "");
}

// The "ipv6" key tells a global IPv6 address of ours, and only one: none while the machine has none (a
// loopback or link-local one is no use to a tracker), none when requests leave from an IPv4 address, the
// bound one when requests leave from it.
TEST(TrackerHTTPIPv6Test, AnnounceTellsOnlyAGlobalIPv6Address) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  Common::TThreadPool pool(0, 2);
  // Listening on "::" lets requests over both IPv4 and IPv6 loopback reach the server, and URLs
  // then name ::1.
  TTestHTTPServer server("::");
  server.AnswerWith("d8:intervali1800e5:peers0:e");
  const auto announce = [&](const std::string& ALocalAddress) {
    // A dotted local address selects the IPv4 loopback URL; any other value, including an empty
    // one, selects [::1].
    const std::string url = "http://" + (ALocalAddress.find('.') != std::string::npos ? std::string("127.0.0.1") : "[::1]") +
                            ":" + std::to_string(server.Port()) + "/announce";
    auto tracker = std::make_shared<THTTPTracker>(pool, InfoHash, 6881, 777, 60, url,
                                                  TUniString("-ZT0001-abcdefghijkl"));
    tracker->SetLocalAddress(ALocalAddress);
    tracker->SetAllowRetrack(false);
    Sweep(*tracker);
    // The request was answered, so a missing key means the tracker left it out, not that the
    // request failed.
    EXPECT_EQ(tracker->GetAnnounceInterval(), 1800) << ALocalAddress;  // the request was answered
    const std::string target = server.Targets().back();
    const size_t key = target.find("&ipv6=");
    // Takes everything after "&ipv6=" to the end of the target, so the key is expected to come
    // last. Returns "none" when it is absent.
    return key == std::string::npos ? std::string("none") : target.substr(key + 6);
  };
  EXPECT_EQ(announce(""), "none");
  // Adds two /128 addresses to lo, so two global addresses exist and either one may be reported.
  for (const char* address : {"2001:db8::5/128", "2001:db8::6/128"})
    ASSERT_EQ(TestSupport::TChildProcess({"ip", "-6", "addr", "add", address, "dev", "lo"}).Wait(10s), 0);
  EXPECT_THAT(announce(""), ::testing::AnyOf("2001:db8::5", "2001:db8::6"));
  // When bound to 2001:db8::6, exactly that address must be reported.
  EXPECT_EQ(announce("2001:db8::6"), "2001:db8::6");
  EXPECT_EQ(announce("127.0.0.1"), "none");
  // When requests leave from ::1, no key is sent, since a loopback address is no use to a tracker.
  EXPECT_EQ(announce("::1"), "none");
}
