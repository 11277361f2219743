/*
 * Runs local peer discovery over UDP multicast. For each address family, the constructor opens a
 * receiving socket, bound to the group port and joined to the group, and a sending socket; it then
 * starts a thread running Run. Run polls an eventfd and the group sockets, and on each pass calls
 * SendDue. SendDue picks the torrents to announce: the full list when a round is due, otherwise
 * Announce's pending set and the answer set. Send then formats them with TLocalDiscoveryMessage
 * and writes them to every group. Receive reads datagrams, charges each source against
 * TAnnouncementBudget, parses them and hands every info hash to the owner's handler, queuing an
 * answer for each one taken.
 */
#include "Bittorrent.LocalDiscovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <random>

#include "Net.h"

namespace Bittorrent {

namespace {

// Every datagram must begin with exactly this line; Parse compares it case-sensitively after
// NextLine has stripped a trailing carriage return.
constexpr std::string_view RequestLine = "BT-SEARCH * HTTP/1.1";
// The text length of a 20-byte info hash, at two hexadecimal digits per byte.
constexpr size_t HashDigits = 40;
// Datagrams read at one wake-up from one group before the others get their turn.
constexpr int32_t ReadsPerWake = 64;

// Strips spaces and tabs from both ends but a carriage return only from the end, so header names
// and values compare without their padding.
std::string_view Trimmed(std::string_view AText) {
  while (!AText.empty() && (AText.front() == ' ' || AText.front() == '\t')) AText.remove_prefix(1);
  while (!AText.empty() && (AText.back() == ' ' || AText.back() == '\t' || AText.back() == '\r')) AText.remove_suffix(1);
  return AText;
}

// Compares byte by byte through tolower, so "PORT", "Port" and "port" all match "port".
bool SameName(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char AX, char AY) {
           return std::tolower(static_cast<unsigned char>(AX)) == std::tolower(static_cast<unsigned char>(AY));
         });
}

// The next line of AText (without its end), removed from AText.
std::string_view NextLine(std::string_view& AText) {
  // With no newline left, end is npos, so the line is the whole rest and all of AText is consumed,
  // leaving it empty for the caller's loop.
  const size_t end = AText.find('\n');
  const std::string_view line = AText.substr(0, end);
  AText.remove_prefix(end == std::string_view::npos ? AText.size() : end + 1);
  // Strips the carriage return of a CRLF ending, so "Port: 1\r\n" yields "Port: 1".
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

// Accepts only an all-digit value from 1 to 65535: "6881" gives 6881, while "0", "70000", "68a" or
// an empty value give nothing.
std::optional<uint16_t> PortOf(std::string_view AText) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  if (error != std::errc() || end != AText.data() + AText.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Only exactly 40 hexadecimal digits, in either case, pass; 39 or 41 digits or any other character
// give nothing.
std::optional<Basic::TUniString> InfoHashOf(std::string_view AText) {
  if (AText.size() != HashDigits || !std::all_of(AText.begin(), AText.end(), [](char AChar) {
        return std::isxdigit(static_cast<unsigned char>(AChar)) != 0;
      }))
    return std::nullopt;
  return Basic::UniStringFromHex(AText);
}

// A random 32-bit value written as 8 lowercase hexadecimal digits; text holds those 8 and the
// terminating NUL. Every announcement carries it, so Receive can skip this instance's own
// datagrams when the group loops them back.
std::string NewCookie() {
  std::random_device device;
  const uint32_t value = std::uniform_int_distribution<uint32_t>()(device);
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// The bytes of an IPv4 or IPv6 address.
std::string_view AddressBytes(const sockaddr* AAddress) {
  // Any family other than AF_INET is read as IPv6. InNetwork calls this only after checking that
  // the two addresses share a family.
  if (AAddress->sa_family == AF_INET)
    return {reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(AAddress)->sin_addr), 4};
  return {reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(AAddress)->sin6_addr), 16};
}

// Whether AAddress lies in the network of an interface's address AOwn with mask AMask.
bool InNetwork(const sockaddr* AAddress, const sockaddr* AOwn, const sockaddr* AMask) {
  // An interface entry of the other family, or one without a netmask, never matches.
  if (AOwn->sa_family != AAddress->sa_family || !AMask) return false;
  const std::string_view address = AddressBytes(AAddress), own = AddressBytes(AOwn), mask = AddressBytes(AMask);
  for (size_t i = 0; i < address.size(); ++i)
    if ((address[i] & mask[i]) != (own[i] & mask[i])) return false;
  return true;
}

struct TInterface {
  unsigned Index = 0;
  bool Multicast = false;
};

// The interface whose network holds AAddress (127.0.0.2 is the loopback interface's, as 127.0.0.1 is).
std::optional<TInterface> InterfaceOf(const Net::TSocketAddress& AAddress) {
  ifaddrs* list = nullptr;
  // When getifaddrs succeeds, the list is freed once, after the search, whether or not anything
  // matched.
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<TInterface> result;
  // The first entry whose network holds the address wins, and the loop stops as soon as result is
  // set.
  for (const ifaddrs* entry = list; entry && !result; entry = entry->ifa_next)
    if (entry->ifa_addr && InNetwork(AAddress.Data(), entry->ifa_addr, entry->ifa_netmask))
      result = TInterface{if_nametoindex(entry->ifa_name), (entry->ifa_flags & IFF_MULTICAST) != 0};
  freeifaddrs(list);
  return result;
}

}  // namespace

// ---- Messages ----

std::string TLocalDiscoveryMessage::Format(const std::string& AHost, const TLocalAnnouncement& AAnnouncement) {
  std::string message = std::string(RequestLine) + "\r\nHost: " + AHost + "\r\nPort: " + std::to_string(AAnnouncement.Port) + "\r\n";
  // Hashes beyond MaxHashesPerMessage are dropped here. Send splits longer lists before calling,
  // so none are lost on that path.
  const size_t count = std::min(AAnnouncement.InfoHashes.size(), MaxHashesPerMessage);
  for (size_t i = 0; i < count; ++i) message += "Infohash: " + AAnnouncement.InfoHashes[i].ToHexString() + "\r\n";
  // An empty cookie writes no cookie line.
  if (!AAnnouncement.Cookie.empty()) message += "cookie: " + AAnnouncement.Cookie + "\r\n";
  return message + "\r\n\r\n";
}

std::optional<TLocalAnnouncement> TLocalDiscoveryMessage::Parse(std::string_view AMessage) {
  // A message over MaxMessageSize, or one whose first line is not exactly the request line, is
  // rejected before any header is read.
  if (AMessage.size() > MaxMessageSize || NextLine(AMessage) != RequestLine) return std::nullopt;
  TLocalAnnouncement result;
  while (!AMessage.empty()) {
    const std::string_view line = NextLine(AMessage);
    // The first empty line ends the headers; anything after it is ignored.
    if (line.empty()) break;
    const size_t colon = line.find(':');
    // A line without a colon is skipped rather than rejecting the message.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trimmed(line.substr(0, colon)), value = Trimmed(line.substr(colon + 1));
    if (SameName(name, "port")) {
      // An unreadable port keeps the earlier value; among several valid Port lines the last one
      // wins.
      if (const auto port = PortOf(value)) result.Port = *port;
    } else if (SameName(name, "infohash")) {
      const auto hash = InfoHashOf(value);
      // Duplicate hashes and hashes past MaxHashesPerMessage are dropped, so the result holds at
      // most 16 distinct hashes.
      if (hash && result.InfoHashes.size() < MaxHashesPerMessage &&
          std::find(result.InfoHashes.begin(), result.InfoHashes.end(), *hash) == result.InfoHashes.end())
        result.InfoHashes.push_back(*hash);
    } else if (SameName(name, "cookie") && value.size() <= MaxCookieSize) {
      // An overlong cookie is ignored; among acceptable cookie lines the last one wins.
      result.Cookie = std::string(value);
    }
  }
  // Without a usable port and at least one hash, the announcement names no peer to dial.
  if (result.Port == 0 || result.InfoHashes.empty()) return std::nullopt;
  return result;
}

// ---- Budget ----

bool TAnnouncementBudget::Take(const std::string& ASource, TClock::time_point ANow) {
  // Windows are fixed, not sliding: the first message at least RateWindow after the window began
  // opens a new window and forgets every count.
  if (ANow - FWindowStart >= RateWindow) {
    FWindowStart = ANow;
    FTotal = 0;
    FBySource.clear();
  }
  // The total is checked before the source's entry is created, so a message refused here adds no
  // row to FBySource.
  if (FTotal >= MaxMessagesPerWindow) return false;
  int32_t& heard = FBySource[ASource];
  // Example: within one window, a host's eleventh message is refused, while other hosts are still
  // heard until the total reaches 100.
  if (heard >= MaxMessagesPerSource) return false;
  ++heard;
  ++FTotal;
  return true;
}

// ---- Discovery ----

// One multicast group joined on a socket of its own, and a socket that sends to it from the bound address.
struct TLocalDiscovery::TGroup {
  // The receiving socket: bound to GroupPort on every address, joined to the group and polled by
  // Run.
  int Fd = -1;
  // The sending socket, bound to the bind address when one is given; Send writes every datagram
  // through it.
  int SendFd = -1;
  Net::TIPVersion IPVersion;
  // The group's address and port, copied once by the constructor and used as every datagram's
  // destination.
  sockaddr_storage Address{};
  socklen_t AddressSize = 0;
  std::string Host;  // the Host line's value

  // The group owns both descriptors, so a group dropped during a failed setup closes whatever was
  // already opened.
  ~TGroup() {
    if (Fd >= 0) close(Fd);
    if (SendFd >= 0) close(SendFd);
  }
};

namespace {

// A socket that sends to the group from ABound (when given), so that receivers see the address peers are
// to dial: a socket bound to every address would take the source address the system prefers, which on a
// host with several addresses of a network may be another interface's.
int OpenSendSocket(int AFamily, const std::optional<Net::TSocketAddress>& ABound) {
  const int fd = socket(AFamily, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Net::ESocketError("socket: " + Net::ErrorText(errno));
  // On bind failure the descriptor is closed here, because the caller never receives it.
  if (ABound && bind(fd, ABound->Data(), ABound->Size()) != 0) {
    const int error = errno;
    close(fd);
    throw Net::ESocketError("bind: " + Net::ErrorText(error));
  }
  return fd;
}

// Opens a socket of AFamily bound to the group port on every address, so that other clients on this host
// can bind it too; raises with the step that failed.
void OpenGroupSocket(int AFamily, int& AFd) {
  // The descriptor is stored in AFd before any later step can fail, so the group's destructor
  // closes it when bind raises.
  AFd = socket(AFamily, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (AFd < 0) throw Net::ESocketError("socket: " + Net::ErrorText(errno));
  const int on = 1;
  setsockopt(AFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(AFd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // V6-only keeps the IPv6 socket, which shares the port, from also receiving the IPv4 group's
  // datagrams.
  if (AFamily == AF_INET6) setsockopt(AFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const Net::TSocketAddress any =
      Net::TSocketAddress::Any(AFamily == AF_INET ? Net::TIPVersion::IPv4 : Net::TIPVersion::IPv6, TLocalDiscovery::GroupPort);
  if (bind(AFd, any.Data(), any.Size()) != 0) throw Net::ESocketError("bind: " + Net::ErrorText(errno));
}

}  // namespace

TLocalDiscovery::TLocalDiscovery(const std::string& ABindAddress, TGetPort AGetPort, TGetTorrents AGetTorrents,
                                 TOnPeer AOnPeer, std::chrono::milliseconds AAnswerGap)
    : FCookie(NewCookie()),
      FAnswerGap(AAnswerGap),
      FGetPort(std::move(AGetPort)),
      FGetTorrents(std::move(AGetTorrents)),
      FOnPeer(std::move(AOnPeer)),
      FNextRound(TClock::now()) {
  ZT_ASSERT(FGetPort && FGetTorrents && FOnPeer);
  std::optional<Net::TSocketAddress> bound;
  // Port 0, because the address serves only to choose the interface and to bind the sending
  // sockets.
  if (!ABindAddress.empty()) bound = Net::TSocketAddress::FromNumeric(ABindAddress, 0);
  for (const Net::TIPVersion version : {Net::TIPVersion::IPv4, Net::TIPVersion::IPv6}) {
    // A bind address restricts discovery to its own family; without one, both groups are
    // attempted.
    if (bound && bound->IPVersion() != version) continue;
    auto group = std::make_unique<TGroup>();
    group->IPVersion = version;
    const bool v4 = version == Net::TIPVersion::IPv4;
    const Net::TSocketAddress address = Net::TSocketAddress::FromNumeric(v4 ? GroupIPv4 : GroupIPv6, GroupPort);
    // Copies the raw socket address into the group's storage, so sendto can use it after address
    // goes out of scope.
    std::copy_n(reinterpret_cast<const uint8_t*>(address.Data()), address.Size(), reinterpret_cast<uint8_t*>(&group->Address));
    group->AddressSize = address.Size();
    // Used as the Host line of every datagram and in error texts.
    group->Host = address.ToString();
    try {
      // An interface that does not carry multicast (the loopback one, as systems set it up) has no local
      // network to discover.
      std::optional<TInterface> interface;
      // The interface is looked up only for a bind address; otherwise the system chooses
      // interfaces for joining and sending.
      if (bound) {
        interface = InterfaceOf(*bound);
        if (!interface) throw Net::ESocketError("no interface holds " + ABindAddress);
        if (!interface->Multicast) throw Net::ESocketError("the interface of " + ABindAddress + " carries no multicast");
      }
      OpenGroupSocket(v4 ? AF_INET : AF_INET6, group->Fd);
      if (v4) {
        ip_mreq request{};
        request.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(address.Data())->sin_addr;
        request.imr_interface.s_addr = htonl(INADDR_ANY);
        // IPv4 membership names the interface by its address: any interface by default, or the
        // bind address's interface when one is given.
        if (bound) request.imr_interface = reinterpret_cast<const sockaddr_in*>(bound->Data())->sin_addr;
        if (setsockopt(group->Fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
          throw Net::ESocketError("joining " + group->Host + ": " + Net::ErrorText(errno));
        group->SendFd = OpenSendSocket(AF_INET, bound);
        // With a bind address, outgoing multicast leaves through that address's interface rather
        // than the one routing would choose.
        if (bound && setsockopt(group->SendFd, IPPROTO_IP, IP_MULTICAST_IF, &request.imr_interface, sizeof request.imr_interface) != 0)
          throw Net::ESocketError("the interface of " + ABindAddress + ": " + Net::ErrorText(errno));
      } else {
        ipv6_mreq request{};
        request.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(address.Data())->sin6_addr;
        // IPv6 membership names the interface by index; 0 lets the system choose.
        request.ipv6mr_interface = interface ? interface->Index : 0;
        if (setsockopt(group->Fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) != 0)
          throw Net::ESocketError("joining " + group->Host + ": " + Net::ErrorText(errno));
        group->SendFd = OpenSendSocket(AF_INET6, bound);
        if (request.ipv6mr_interface != 0 &&
            setsockopt(group->SendFd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &request.ipv6mr_interface, sizeof request.ipv6mr_interface) != 0)
          throw Net::ESocketError("the interface of " + ABindAddress + ": " + Net::ErrorText(errno));
      }
      // Only a group whose every step succeeded is kept, so Run and Send never see a half-opened
      // one.
      FGroups.push_back(std::move(group));
    } catch (const Net::ESocketError& e) {
      // A failure costs only this family's group: the loop goes on to the other family, and the
      // text is kept for LastError, where a later failure overwrites an earlier one.
      Fail(std::string("local peer discovery: ") + e.what());
    }
  }
  // Created after the groups and before the thread starts, since Run polls it from its first pass.
  // The thread runs even when no group opened, waiting only on this and the round timer.
  FWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ZT_ASSERT_MSG(FWake >= 0, "eventfd failed");
  FThread = std::thread([this] { Run(); });
}

// FStopping is set under the lock before the wake is written, so the thread either sees it at its
// next check or is woken from poll to see it. The eventfd is closed only after join, because the
// thread polls it until then.
TLocalDiscovery::~TLocalDiscovery() {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  const uint64_t one = 1;
  (void)!write(FWake, &one, sizeof one);
  FThread.join();
  close(FWake);
}

void TLocalDiscovery::Announce(const Basic::TUniString& AInfoHash) {
  {
    std::lock_guard lock(FLock);
    // A hash already pending returns without waking the thread; the Announce that inserted it has
    // written, or is about to write, its own wake.
    if (!FPending.insert(AInfoHash).second) return;
  }
  const uint64_t one = 1;
  (void)!write(FWake, &one, sizeof one);
}

std::string TLocalDiscovery::LastError() const {
  std::lock_guard lock(FLock);
  return FLastError;
}

void TLocalDiscovery::Fail(const std::string& AWhat) {
  std::lock_guard lock(FLock);
  FLastError = AWhat;
}

void TLocalDiscovery::Run() {
  std::vector<pollfd> waits;
  // waits[0] is the eventfd and waits[i] belongs to FGroups[i - 1]. The list is built once, since
  // groups are only added in the constructor.
  waits.push_back({FWake, POLLIN, 0});
  for (const auto& group : FGroups) waits.push_back({group->Fd, POLLIN, 0});
  for (;;) {
    {
      std::lock_guard lock(FLock);
      if (FStopping) return;
    }
    SendDue();
    // Example: with the next round 2.7 ms away, the cast gives 2 and poll waits 3 ms. The extra
    // millisecond keeps the thread from waking just before the deadline and spinning; a deadline
    // already past clamps to 0 and waits 1 ms.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(FNextRound - TClock::now());
    // Queued answers shorten the wait to the answer gap, so they are retried once their gap may
    // have passed.
    if (!FAnswers.empty()) wait = std::min(wait, FAnswerGap);
    // EINTR only repeats the pass; any other poll failure is recorded and ends the thread.
    if (poll(waits.data(), waits.size(), static_cast<int>(std::max<int64_t>(0, wait.count()) + 1)) < 0 && errno != EINTR)
      return Fail("local peer discovery stopped: " + Net::ErrorText(errno));
    if (waits[0].revents & POLLIN) {
      // Reading resets the eventfd's counter, so several Announce writes before a wake-up cause
      // one pass.
      uint64_t count = 0;
      (void)!read(FWake, &count, sizeof count);
    }
    for (size_t i = 1; i < waits.size(); ++i)
      if (waits[i].revents & POLLIN) Receive(*FGroups[i - 1]);
  }
}

void TLocalDiscovery::SendDue() {
  const auto now = TClock::now();
  std::set<Basic::TUniString> pending;
  {
    std::lock_guard lock(FLock);
    // Pending hashes are taken under the lock and handled outside it, so Announce never waits on
    // sending.
    pending.swap(FPending);
  }
  std::set<Basic::TUniString> answers;
  // The answer set is emptied here; answers not yet due are put back below.
  answers.swap(FAnswers);
  std::vector<Basic::TUniString> due;
  // Whether AHash was last announced at least AGap ago.
  const auto quietFor = [&](const Basic::TUniString& AHash, TClock::duration AGap) {
    const auto last = FAnnounced.find(AHash);
    return last == FAnnounced.end() || now - last->second >= AGap;
  };
  // When a round is due, every torrent from FGetTorrents is announced, and the pending hashes and
  // answers taken above are not announced on their own.
  if (now >= FNextRound) {
    FNextRound = now + AnnounceInterval;
    due = FGetTorrents();
  } else {
    // A torrent added again and again is announced once a gap; the next round takes it anyway.
    for (const Basic::TUniString& hash : pending)
      if (quietFor(hash, MinAnnounceGap)) due.push_back(hash);
    // An answer too soon after the last announcement waits for its gap.
    for (const Basic::TUniString& hash : answers) {
      if (std::find(due.begin(), due.end(), hash) != due.end()) continue;
      if (quietFor(hash, FAnswerGap))
        due.push_back(hash);
      else
        FAnswers.insert(hash);
    }
  }
  // An answered pair is forgotten after AnnounceInterval, so the same source may be answered for
  // the same torrent again in the next interval.
  std::erase_if(FAnswered, [&](const auto& AEntry) { return now - AEntry.second >= AnnounceInterval; });
  // A missing entry counts as quiet, so entries are dropped once older than MinAnnounceGap.
  std::erase_if(FAnnounced, [&](const auto& AEntry) { return now - AEntry.second >= MinAnnounceGap; });
  // Stamped before sending, so the due hashes count as announced even when Send sends nothing.
  for (const Basic::TUniString& hash : due) FAnnounced[hash] = now;
  Send(due);
}

void TLocalDiscovery::Send(const std::vector<Basic::TUniString>& AInfoHashes) {
  // The port is read at every send; 0 sends nothing.
  const uint16_t port = FGetPort();
  if (AInfoHashes.empty() || port == 0) return;
  // Example: 40 hashes go out as three datagrams per group, holding 16, 16 and 8 hashes.
  for (size_t first = 0; first < AInfoHashes.size(); first += TLocalDiscoveryMessage::MaxHashesPerMessage) {
    TLocalAnnouncement announcement{port, {}, FCookie};
    const size_t last = std::min(AInfoHashes.size(), first + TLocalDiscoveryMessage::MaxHashesPerMessage);
    announcement.InfoHashes.assign(AInfoHashes.begin() + static_cast<std::ptrdiff_t>(first),
                                   AInfoHashes.begin() + static_cast<std::ptrdiff_t>(last));
    for (const auto& group : FGroups) {
      // Formatted per group, because each group has its own Host line.
      const std::string message = TLocalDiscoveryMessage::Format(group->Host, announcement);
      if (sendto(group->SendFd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&group->Address),
                 group->AddressSize) < 0)
        Fail("local peer discovery: sending to " + group->Host + ": " + Net::ErrorText(errno));
    }
  }
}

void TLocalDiscovery::Receive(TGroup& AGroup) {
  // One byte over the limit, and MSG_TRUNC makes recvfrom report a UDP datagram's full length even
  // when truncated, so any datagram longer than MaxMessageSize shows a size above it and is
  // dropped.
  char buffer[TLocalDiscoveryMessage::MaxMessageSize + 1];
  for (int32_t i = 0; i < ReadsPerWake; ++i) {
    sockaddr_storage from{};
    socklen_t fromSize = sizeof from;
    const ssize_t size = recvfrom(AGroup.Fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromSize);
    // On the nonblocking socket an empty queue, or any other error, ends this group's reading
    // until the next wake-up.
    if (size < 0) return;
    if (static_cast<size_t>(size) > TLocalDiscoveryMessage::MaxMessageSize) continue;
    const Net::TSocketAddress source(reinterpret_cast<const sockaddr*>(&from), fromSize);
    const std::string host = source.Host();
    // The budget is charged before parsing, so malformed datagrams count against their source too.
    if (!FBudget.Take(host, TClock::now())) continue;
    const auto announcement = TLocalDiscoveryMessage::Parse(std::string_view(buffer, static_cast<size_t>(size)));
    // Unparsable messages, and our own announcements looped back by the group, are skipped.
    if (!announcement || announcement->Cookie == FCookie) continue;
    for (const Basic::TUniString& hash : announcement->InfoHashes) {
      bool taken = false;
      try {
        // An exception from the handler skips only this hash; the others and later datagrams are
        // still handled.
        taken = FOnPeer(hash, host, announcement->Port, AGroup.IPVersion);
      } catch (const std::exception&) {
        // An address the owner cannot take is left out.
      }
      // An answer is queued only for a hash the handler took, only while fewer than MaxAnswered
      // pairs are remembered, and only for a source and torrent pair not answered within
      // AnnounceInterval; emplace returns false for a repeat.
      if (taken && FAnswered.size() < MaxAnswered && FAnswered.emplace(std::make_pair(host, hash), TClock::now()).second)
        FAnswers.insert(hash);
    }
  }
}

}  // namespace Bittorrent
