// Our HTTP, HTTPS and UDP trackers against opentracker on loopback: directly, behind stunnel, and through
// SOCKS4 (danted), SOCKS5 (microsocks) and HTTP CONNECT (tinyproxy) proxies. Every server has its own 127.x
// address; a proxy's outgoing connections leave from its own address, so opentracker's peer list shows
// which way an announce came.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "../bittorrent/TrackerTestSupport.h"
#include "Bittorrent.Tracker.HTTPS.h"
#include "Bittorrent.Tracker.UDP.h"
#include "Proxy.Proxy.h"
#include "TestSupport.h"

using namespace TestSupport;
using namespace TrackerTest;
using Basic::TUniString;

namespace {

// opentracker takes TCP (-p) and UDP (-P) on the same port here, so the HTTP and UDP announce URLs
// differ only in their scheme.
const std::string TrackerHost = "127.0.0.2";  // opentracker, HTTP and UDP
const uint16_t TrackerPort = 6969;
// The certificate made in StartStunnel carries this address as its name and subjectAltName, so an
// HTTPS URL has to name exactly this address for verification to pass.
const std::string TlsHost = "127.0.0.3";      // stunnel in front of opentracker
const uint16_t TlsPort = 6443;
// microsocks listens here and also sends its outgoing connections from here (-b), so a SOCKS5
// announce shows up at opentracker with this address.
const std::string SocksHost = "127.0.0.4";    // microsocks, SOCKS5 with user/password
const uint16_t SocksPort = 1081;
const std::string HttpProxyHost = "127.0.0.5";  // tinyproxy, HTTP CONNECT
const uint16_t HttpProxyPort = 8888;
// This shares HttpProxyPort with the plain tinyproxy; the separate address is what lets both
// instances listen at once.
const std::string HttpAuthProxyHost = "127.0.0.7";  // tinyproxy, HTTP CONNECT with basic authorisation
// danted accepts clients without authentication (socksmethod none), and the UDP case reaches it as
// a SOCKS5 relay with empty credentials.
const std::string Socks4Host = "127.0.0.6";   // danted, SOCKS4 and SOCKS5 with UDP ASSOCIATE
const uint16_t Socks4Port = 1080;
// microsocks and the authorising tinyproxy both use these credentials; the failure cases change
// only the password or leave the credentials out.
const std::string ProxyUser = "trackeruser";
const std::string ProxyPassword = "trackerpass";

// Written to opentracker's whitelist in hex; every announce that is expected to succeed uses this
// info hash.
const TUniString Whitelisted = Basic::UniStringFromHex("0123456789ABCDEF0123456789ABCDEF01234567");
// This hash is never written to the whitelist, so opentracker answers it with a failure.
const TUniString Refused = TUniString::Create(0x5A, 20);
// A swarm of its own keeps the probe's fake peer at port 1 out of every peer list the tests check.
const TUniString Probe = TUniString::Create(0x77, 20);  // whitelisted, a swarm of its own to learn that the list is loaded

// An 8-character prefix plus 12 copies of the tag makes 20 bytes; different tags give different
// peer IDs, so opentracker counts, for example, the trackers tagged 'L' and 'S' as two peers.
TUniString PeerID(char ATag) { return TUniString("-ZT0001-") + TUniString::Create(static_cast<uint8_t>(ATag), 12); }

// An exact match on "host:port" strings as TPeerLog gives them.
bool Contains(const std::vector<std::string>& AItems, const std::string& AItem) {
  return std::find(AItems.begin(), AItems.end(), AItem) != AItems.end();
}

// A server process with its files in a folder of its own, stopped on destruction.
class TServer {
public:
  // AArgs receives the folder; AReady tells when the server is up.
  TServer(const std::string& AName, const std::function<std::vector<std::string>(const std::filesystem::path&)>& AArgs,
          const std::function<void(const std::filesystem::path&)>& APrepare, const std::string& AHost, uint16_t APort)
      : FName(AName) {
    // Servers that drop their privileges must still read their folder.
    chmod(FDir.Path().c_str(), 0755);
    // APrepare may be null (microsocks needs no files); it runs before the process starts, so
    // config files and certificates exist when the server reads them.
    if (APrepare) APrepare(FDir.Path());
    // All of the server's output goes to output.log, which the start failure below quotes.
    FProcess = std::make_unique<TChildProcess>(AArgs(FDir.Path()), FDir.Path() / "output.log");
    // This only waits for a TCP listener. If it throws, the members built so far, FProcess and
    // FDir, are destroyed as the constructor unwinds.
    if (!WaitForTcpPort(AHost, APort, 10s))
      throw std::runtime_error(AName + " did not start: " + ReadFile(FDir.Path() / "output.log"));
  }

private:
  // Members are destroyed in reverse order, so FProcess goes before FDir; FDir is built before the
  // constructor body, which uses its path.
  std::string FName;
  TTempDir FDir;
  std::unique_ptr<TChildProcess> FProcess;
};

// opentracker reads its whitelist on a thread of its own after it starts listening, and refuses every info
// hash until then: wait until a whitelisted one is accepted. (A "stopped" event is never checked against the
// list, so the probe is a plain announce, to a swarm no test uses.)
void WaitForWhitelist() {
  // One client is reused for every probe.
  Bittorrent::THTTPClient client;
  // The probe announces the Probe hash as a finished peer at port 1, in the same form as an
  // ordinary announce.
  const std::string probe = "http://" + TrackerHost + ":" + std::to_string(TrackerPort) + "/announce?info_hash=" +
                            Bittorrent::TrackerURLEncode(Probe) + "&peer_id=" + Bittorrent::TrackerURLEncode(PeerID('w')) +
                            "&port=1&left=0&compact=1";
  // The probe gives up after 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // opentracker answers a hash it does not accept with a "failure reason" body, so the loop ends
  // at the first reply without one.
  while (client.Get(probe).AsAnsiString().find("failure reason") != std::string::npos) {
    // The deadline is checked only after a refusal, so at least one probe is always sent.
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("opentracker did not load its whitelist");
    std::this_thread::sleep_for(20ms);
  }
}

// Returns only after the whitelist is loaded; the tracker is chrooted into its folder (-d), hence
// the "/whitelist" path.
std::unique_ptr<TServer> StartOpentracker() {
  auto server = std::make_unique<TServer>(
      "opentracker",
      [](const std::filesystem::path& ADir) {
        // The whitelist path is read inside the chroot.
        return std::vector<std::string>{"opentracker", "-i", TrackerHost, "-p", std::to_string(TrackerPort), "-P",
                                        std::to_string(TrackerPort), "-d", ADir.string(), "-w", "/whitelist"};
      },
      [](const std::filesystem::path& ADir) {
        // Refused is left out on purpose; that is how RefusedInfoHashTakesTheFailurePath gets its
        // failure.
        WriteFile(ADir / "whitelist", Whitelisted.ToHexString() + "\n" + Probe.ToHexString() + "\n");
        chmod((ADir / "whitelist").c_str(), 0644);
      },
      TrackerHost, TrackerPort);
  // WaitForTcpPort in TServer proves only that the port listens; this proves the list is in force.
  WaitForWhitelist();
  return server;
}

// stunnel with a certificate made for TlsHost; ACertFile receives the certificate to trust.
std::unique_ptr<TServer> StartStunnel(std::filesystem::path& ACertFile) {
  // The prepare lambda fills this in; TServer calls that lambda inside its constructor, so cert is
  // already set when it is copied out below.
  std::filesystem::path cert;
  auto server = std::make_unique<TServer>(
      "stunnel",
      [](const std::filesystem::path& ADir) {
        // stunnel reads the config that the prepare step writes; "foreground = yes" keeps it
        // running as the child process that TServer owns.
        return std::vector<std::string>{"stunnel4", (ADir / "stunnel.conf").string()};
      },
      [&cert](const std::filesystem::path& ADir) {
        cert = ADir / "cert.pem";
        // A self-signed certificate whose subjectAltName is the IP, so a client that trusts this
        // file accepts an https URL naming TlsHost.
        TChildProcess openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                               (ADir / "key.pem").string(), "-out", cert.string(), "-days", "1", "-subj",
                               "/CN=" + TlsHost, "-addext", "subjectAltName=IP:" + TlsHost},
                              ADir / "openssl.log");
        // Throwing here leaves TServer's constructor before any process is started.
        if (openssl.Wait(60s) != 0) throw std::runtime_error("openssl failed: " + ReadFile(ADir / "openssl.log"));
        // TLS is accepted on TlsHost:TlsPort and forwarded in plain text to opentracker; no
        // outgoing address is set, and the HTTPS case expects opentracker to see 127.0.0.1.
        WriteFile(ADir / "stunnel.conf", "foreground = yes\npid = " + (ADir / "stunnel.pid").string() +
                                             "\n[tracker]\naccept = " + TlsHost + ":" + std::to_string(TlsPort) +
                                             "\nconnect = " + TrackerHost + ":" + std::to_string(TrackerPort) +
                                             "\ncert = " + cert.string() + "\nkey = " + (ADir / "key.pem").string() + "\n");
      },
      TlsHost, TlsPort);
  // Out parameter: the tests pass this file to SetCAFile.
  ACertFile = cert;
  return server;
}

// No files to prepare; -u and -P make microsocks require ProxyUser and ProxyPassword.
std::unique_ptr<TServer> StartMicrosocks() {
  return std::make_unique<TServer>(
      "microsocks",
      [](const std::filesystem::path&) {
        return std::vector<std::string>{"microsocks", "-i", SocksHost, "-p", std::to_string(SocksPort), "-b", SocksHost,
                                        "-u", ProxyUser, "-P", ProxyPassword};
      },
      nullptr, SocksHost, SocksPort);
}

// tinyproxy on AHost, leaving from AHost; with AAuth it wants ProxyUser and ProxyPassword.
std::unique_ptr<TServer> StartTinyproxy(const std::string& AHost, bool AAuth) {
  // -d keeps tinyproxy in the foreground; "Bind" makes its outgoing connections leave from AHost,
  // which is how the observer tells the two instances apart.
  return std::make_unique<TServer>(
      "tinyproxy",
      [](const std::filesystem::path& ADir) {
        return std::vector<std::string>{"tinyproxy", "-d", "-c", (ADir / "tinyproxy.conf").string()};
      },
      [&](const std::filesystem::path& ADir) {
        WriteFile(ADir / "tinyproxy.conf", "Port " + std::to_string(HttpProxyPort) + "\nListen " + AHost + "\nBind " +
                                               AHost + "\nTimeout 60\nMaxClients 20\nAllow 127.0.0.0/8\n"
                                               "DisableViaHeader Yes\n" +
                                               (AAuth ? "BasicAuth " + ProxyUser + " " + ProxyPassword + "\n" : ""));
      },
      AHost, HttpProxyPort);
}

std::unique_ptr<TServer> StartDanted() {
  return std::make_unique<TServer>(
      "danted",
      [](const std::filesystem::path& ADir) {
        return std::vector<std::string>{"danted", "-f", (ADir / "danted.conf").string(), "-p",
                                        (ADir / "danted.pid").string()};
      },
      [](const std::filesystem::path& ADir) {
        WriteFile(ADir / "danted.conf",
                  "logoutput: " + (ADir / "danted.log").string() + "\ninternal: " + Socks4Host + " port = " +
                      std::to_string(Socks4Port) + "\nexternal: " + Socks4Host +
                      "\nclientmethod: none\nsocksmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                      "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                      "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect udpassociate udpreply\n}\n");
      },
      Socks4Host, Socks4Port);
}

// Trackers here read time from FClock and run on FPool, so a test moves time forward instead of
// sleeping.
class TrackerInteropTest : public ::testing::Test {
protected:
  // Advancing it makes announce and scrape intervals come due at once.
  TFakeClock FClock;
  std::unique_ptr<Common::TThreadPool> FPool;

  // Each test must call this after ENTER_PRIVATE_NETWORK_OR_SKIP and before NewTracker, which
  // dereferences FPool.
  void Enter() { FPool = std::make_unique<Common::TThreadPool>(0, 2); }  // threads made inside the namespace

  // ALeft 1000 makes a leecher, 0 a seeder. SetAllowRetrack(false) keeps a sweep to the announce
  // alone, until a test turns scraping on.
  template <typename TKind>
  std::shared_ptr<TKind> NewTracker(const std::string& AURL, const TUniString& AInfoHash, uint16_t APort, char ATag,
                                    TPeerLog& ALog, int64_t ALeft = 1000) {
    auto tracker = std::make_shared<TKind>(*FPool, AInfoHash, APort, 60, 60, AURL, PeerID(ATag));
    tracker->SetClock(FClock.Func());
    tracker->SetOnResponsePeerInfo(ALog.Callback());
    tracker->SetBytesLeft(ALeft);
    tracker->SetAllowRetrack(false);
    return tracker;
  }
  // Announces again at once, whatever interval the tracker asked for.
  void AnnounceAgain(Bittorrent::ITracker& ATracker) {
    // The interval is clamped at 0 so that a negative value cannot move the clock backwards.
    FClock.Advance(std::chrono::seconds(std::max(ATracker.GetAnnounceInterval(), 0)));
    Sweep(ATracker);
  }
  // The two URLs name the same host and port; opentracker serves both protocols there.
  static std::string HttpURL() { return "http://" + TrackerHost + ":" + std::to_string(TrackerPort) + "/announce"; }
  static std::string UdpURL() { return "udp://" + TrackerHost + ":" + std::to_string(TrackerPort) + "/announce"; }
};

}  // namespace

// The leecher announces first, so only the seeder sees a peer at once; the leecher has to announce
// again to learn of the seeder.
TEST_F(TrackerInteropTest, HttpAnnouncesSeeEachOtherAndTheScrapeCountsThem) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE_PROGRAMS("opentracker");
  Enter();
  const auto opentracker = StartOpentracker();
  TPeerLog leecherPeers, seederPeers;
  auto leecher = NewTracker<Bittorrent::THTTPTracker>(HttpURL(), Whitelisted, 6881, 'L', leecherPeers);
  auto seeder = NewTracker<Bittorrent::THTTPTracker>(HttpURL(), Whitelisted, 6882, 'S', seederPeers, 0);
  Sweep(*leecher);
  Sweep(*seeder);
  // A value above the 60 given at construction shows that opentracker's reply was accepted; a
  // failed announce leaves 60, as the refused and untrusted cases check.
  EXPECT_GT(seeder->GetAnnounceInterval(), 60);
  // Direct announces bind no address, so opentracker records them from 127.0.0.1.
  EXPECT_TRUE(Contains(seederPeers.Peers(), "127.0.0.1:6881"));
  AnnounceAgain(*leecher);
  EXPECT_TRUE(Contains(leecherPeers.Peers(), "127.0.0.1:6882"));

  // The scrape runs only while retracks are allowed.
  leecher->SetAllowRetrack(true);
  // With retracks allowed and 60 seconds past, the sweep scrapes: the seeder (left 0) counts as
  // completed and the leecher as incomplete, one each.
  FClock.Advance(60s);
  Sweep(*leecher);
  EXPECT_EQ(leecher->GetCompleted(), 1);
  EXPECT_EQ(leecher->GetIncompleted(), 1);
}

// The leecher is built by hand with 10 in place of NewTracker's second 60 and without
// SetAllowRetrack(false), so its first sweep both announces and scrapes.
TEST_F(TrackerInteropTest, UdpAnnouncesSeeEachOtherAndTheScrapeTriggersAnAnnounce) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE_PROGRAMS("opentracker");
  Enter();
  const auto opentracker = StartOpentracker();
  TPeerLog leecherPeers, seederPeers;
  auto leecher = std::make_shared<Bittorrent::TUDPTracker>(*FPool, Whitelisted, 6891, 60, 10, UdpURL(), PeerID('l'));
  leecher->SetClock(FClock.Func());
  leecher->SetOnResponsePeerInfo(leecherPeers.Callback());
  leecher->SetBytesLeft(1000);
  // Bounds the wait for a UDP reply that never comes.
  leecher->SetReceiveTimeout(3s);
  auto seeder = NewTracker<Bittorrent::TUDPTracker>(UdpURL(), Whitelisted, 6892, 's', seederPeers, 0);
  Sweep(*leecher);  // announce and scrape: no seeder yet
  const int32_t interval = leecher->GetAnnounceInterval();
  EXPECT_GT(interval, 60);
  // The leecher's scrape ran before the seeder existed.
  EXPECT_EQ(leecher->GetSeeders(), 0);
  Sweep(*seeder);
  EXPECT_EQ(seeder->GetSeeders(), 1);
  EXPECT_TRUE(Contains(seederPeers.Peers(), "127.0.0.1:6891"));

  FClock.Advance(10s);  // the leecher's scrape is due and its connection identifier still held
  Sweep(*leecher);
  // The scrape found a seeder and cut the interval to 1 second, so the next announce is due one
  // second later.
  EXPECT_EQ(leecher->GetAnnounceInterval(), 1);
  FClock.Advance(1s);
  Sweep(*leecher);
  EXPECT_TRUE(Contains(leecherPeers.Peers(), "127.0.0.1:6892"));
  EXPECT_EQ(leecher->GetSeeders(), 1);
}

// Both protocols get a failure for a hash that is not whitelisted and keep their constructed
// interval of 60, with no peers reported.
TEST_F(TrackerInteropTest, RefusedInfoHashTakesTheFailurePath) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE_PROGRAMS("opentracker");
  Enter();
  const auto opentracker = StartOpentracker();
  TPeerLog peers;
  auto http = NewTracker<Bittorrent::THTTPTracker>(HttpURL(), Refused, 6881, 'h', peers);
  auto udp = NewTracker<Bittorrent::TUDPTracker>(UdpURL(), Refused, 6882, 'u', peers);
  udp->SetReceiveTimeout(3s);
  Sweep(*http);
  Sweep(*udp);
  EXPECT_EQ(http->GetAnnounceInterval(), 60);
  EXPECT_EQ(udp->GetAnnounceInterval(), 60);
  EXPECT_TRUE(peers.Peers().empty());
}

// The untrusted tracker has no CA file, so the self-signed certificate is rejected and its
// interval stays at 60.
TEST_F(TrackerInteropTest, HttpsAnnounceNeedsATrustedCertificate) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE_PROGRAMS("opentracker", "stunnel4", "openssl");
  Enter();
  const auto opentracker = StartOpentracker();
  std::filesystem::path cert;
  const auto stunnel = StartStunnel(cert);
  const std::string url = "https://" + TlsHost + ":" + std::to_string(TlsPort) + "/announce";
  TPeerLog trustedPeers, untrustedPeers;
  auto trusted = NewTracker<Bittorrent::THTTPSTracker>(url, Whitelisted, 6901, 't', trustedPeers);
  trusted->SetCAFile(cert.string());
  auto untrusted = NewTracker<Bittorrent::THTTPSTracker>(url, Whitelisted, 6902, 'n', untrustedPeers);
  Sweep(*trusted);
  Sweep(*untrusted);
  EXPECT_GT(trusted->GetAnnounceInterval(), 60);
  EXPECT_EQ(untrusted->GetAnnounceInterval(), 60);
  EXPECT_TRUE(untrustedPeers.Peers().empty());
}

// Each case uses its own port so that its peer can be picked out in the observer's list.
TEST_F(TrackerInteropTest, AnnouncesGoThroughEachProxyKind) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  REQUIRE_PROGRAMS("opentracker", "microsocks", "tinyproxy", "danted", "stunnel4", "openssl");
  Enter();
  const auto opentracker = StartOpentracker();
  std::filesystem::path cert;
  const auto stunnel = StartStunnel(cert);
  const auto microsocks = StartMicrosocks();
  const auto tinyproxy = StartTinyproxy(HttpProxyHost, false);
  const auto tinyproxyAuth = StartTinyproxy(HttpAuthProxyHost, true);
  const auto danted = StartDanted();
  const std::string httpsURL = "https://" + TlsHost + ":" + std::to_string(TlsPort) + "/announce";

  struct TCase {
    const char* Name;
    std::string URL;
    Proxy::IProxyPtr Proxy;
    uint16_t Port;
    std::string SeenAs;  // the address opentracker sees the announce come from
  };
  // In a chain the inner proxy is the last argument and is reached first; the announce leaves from
  // the outer one, hence HttpProxyHost as SeenAs.
  const TCase cases[] = {
      {"SOCKS5 with user and password", HttpURL(),
       Proxy::CreateProxy(Proxy::TProxyType::ptSOCKS5, SocksHost, SocksPort, ProxyUser, ProxyPassword), 7001, SocksHost},
      {"HTTP CONNECT", HttpURL(), Proxy::CreateProxy(Proxy::TProxyType::ptHTTP, HttpProxyHost, HttpProxyPort, "", ""),
       7002, HttpProxyHost},
      {"HTTP CONNECT with basic authorisation", HttpURL(),
       Proxy::CreateProxy(Proxy::TProxyType::ptHTTP, HttpAuthProxyHost, HttpProxyPort, ProxyUser, ProxyPassword),
       7007, HttpAuthProxyHost},
      {"SOCKS4", HttpURL(), Proxy::CreateProxy(Proxy::TProxyType::ptSOCKS4, Socks4Host, Socks4Port, "", ""), 7003,
       Socks4Host},
      {"SOCKS5 chained in front of HTTP CONNECT", HttpURL(),
       Proxy::CreateProxy(Proxy::TProxyType::ptHTTP, HttpProxyHost, HttpProxyPort, "", "", Net::TIPVersion::IPv4,
                          Proxy::CreateProxy(Proxy::TProxyType::ptSOCKS5, SocksHost, SocksPort, ProxyUser,
                                             ProxyPassword)),
       7004, HttpProxyHost},
      // TLS end to end through the tunnel: stunnel, not the proxy, is what opentracker sees.
      {"HTTPS through HTTP CONNECT", httpsURL,
       Proxy::CreateProxy(Proxy::TProxyType::ptHTTP, HttpProxyHost, HttpProxyPort, "", ""), 7005, "127.0.0.1"},
  };
  TPeerLog observerPeers;
  // A direct announcer whose fresh peer list, fetched after each case, shows where that case's
  // announce came from.
  auto observer = NewTracker<Bittorrent::THTTPTracker>(HttpURL(), Whitelisted, 7000, 'o', observerPeers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPeerLog peers;
    // HTTPS cases need THTTPSTracker for its CA file; it is held through the THTTPTracker pointer
    // that the rest of the loop uses.
    const bool tls = c.URL.starts_with("https");
    std::shared_ptr<Bittorrent::THTTPTracker> tracker;
    if (tls) {
      auto https = NewTracker<Bittorrent::THTTPSTracker>(c.URL, Whitelisted, c.Port, 'p', peers);
      https->SetCAFile(cert.string());
      tracker = https;
    } else {
      tracker = NewTracker<Bittorrent::THTTPTracker>(c.URL, Whitelisted, c.Port, 'p', peers);
    }
    tracker->SetProxy(c.Proxy);
    Sweep(*tracker);
    EXPECT_GT(tracker->GetAnnounceInterval(), 60);
    // The observer announces again so that its peer list includes the case just run.
    AnnounceAgain(*observer);
    EXPECT_TRUE(Contains(observerPeers.Peers(), c.SeenAs + ":" + std::to_string(c.Port))) << ::testing::PrintToString(observerPeers.Peers());
  }

  // A UDP announce through the SOCKS5 relay.
  {
    TPeerLog peers;
    auto udp = NewTracker<Bittorrent::TUDPTracker>(UdpURL(), Whitelisted, 7006, 'u', peers);
    // danted serves as the SOCKS5 UDP relay with no credentials, and its external address makes
    // opentracker see Socks4Host:7006.
    udp->SetProxy(Proxy::CreateProxy(Proxy::TProxyType::ptSOCKS5, Socks4Host, Socks4Port, "", ""));
    udp->SetReceiveTimeout(5s);
    Sweep(*udp);
    EXPECT_GT(udp->GetAnnounceInterval(), 60);
    AnnounceAgain(*observer);
    EXPECT_TRUE(Contains(observerPeers.Peers(), Socks4Host + ":7006")) << ::testing::PrintToString(observerPeers.Peers());
  }

  // A proxy that refuses the credentials (also as the first of a chain), and a chain libcurl cannot build
  // (it would skip one of the proxies), fail the announce; nothing reaches the tracker.
  const std::pair<const char*, Proxy::IProxyPtr> failures[] = {
      {"wrong password", Proxy::CreateProxy(Proxy::TProxyType::ptSOCKS5, SocksHost, SocksPort, ProxyUser, "wrong")},
      {"no credentials for HTTP CONNECT",
       Proxy::CreateProxy(Proxy::TProxyType::ptHTTP, HttpAuthProxyHost, HttpProxyPort, "", "")},
      {"SOCKS5 refusing its password in front of HTTP CONNECT",
       Proxy::CreateProxy(Proxy::TProxyType::ptHTTP, HttpProxyHost, HttpProxyPort, "", "", Net::TIPVersion::IPv4,
                          Proxy::CreateProxy(Proxy::TProxyType::ptSOCKS5, SocksHost, SocksPort, ProxyUser, "wrong"))},
      {"SOCKS4 chained in front of SOCKS5",
       Proxy::CreateProxy(Proxy::TProxyType::ptSOCKS5, SocksHost, SocksPort, ProxyUser, ProxyPassword,
                          Net::TIPVersion::IPv4,
                          Proxy::CreateProxy(Proxy::TProxyType::ptSOCKS4, Socks4Host, Socks4Port, "", ""))},
  };
  // The pre-increment gives ports 7011 to 7014, apart from every port used above, so a stray
  // announce would be seen.
  uint16_t port = 7010;
  for (const auto& [name, proxy] : failures) {
    SCOPED_TRACE(name);
    TPeerLog peers;
    auto refused = NewTracker<Bittorrent::THTTPTracker>(HttpURL(), Whitelisted, ++port, 'r', peers);
    refused->SetProxy(proxy);
    Sweep(*refused);
    EXPECT_EQ(refused->GetAnnounceInterval(), 60);
    AnnounceAgain(*observer);
    // No observer peer may end in this case's port; that is the proof that nothing reached the
    // tracker.
    for (const auto& peer : observerPeers.Peers()) EXPECT_FALSE(peer.ends_with(":" + std::to_string(port))) << peer;
  }
}
