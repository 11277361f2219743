// zupget: a headless BitTorrent client on the engine. Downloads a torrent file or a magnet link, optionally
// keeps seeding, streams a byte range of one file as a player would, serves the files over HTTP while they
// download, and exchanges comments.
//
// Exit codes: 0 done, 1 bad input, 2 time-out, 3 disk error, 130 interrupted.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Bittorrent.Comment.h"
#include "Bittorrent.Counter.h"
#include "Bittorrent.MagnetLink.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.ISeeding.h"
#include "Bittorrent.StreamServer.h"
#include "Bittorrent.Tracker.h"
#include "Bittorrent.h"
#include "Common.Log.h"
#include "DHT.StateFile.h"
#include "Net.h"
#include "Proxy.Proxy.h"

using namespace Bittorrent;
using TSteady = std::chrono::steady_clock;

namespace {

// The codes main and Run return; 130 follows the shell's 128 + SIGINT convention for an
// interrupted command.
enum TExitCode { ecDone = 0, ecBadInput = 1, ecTimeout = 2, ecDiskError = 3, ecInterrupted = 130 };

// A one-line reason for bad input.
struct EUsage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Printed to standard output by --help or -h, which ends the program with exit code 0.
constexpr const char* Usage =
    "usage: zupget [options] SOURCE   (SOURCE: a .torrent file or a magnet link)\n"
    "Downloads SOURCE into --dir; a second run with the same options resumes (present data is checked).\n"
    "\n"
    "  --dir DIR            download folder (default: the current folder)\n"
    "  --port N             TCP port to listen on (default 6881; 0: any free port, printed at start)\n"
    "  --bind ADDR          numeric local address to listen on and dial from (default: any, IPv4 and IPv6)\n"
    "  --peer HOST:PORT     a peer to dial (repeatable); an IPv6 one as [ADDR]:PORT\n"
    "  --seed               keep seeding once complete, until interrupted\n"
    "  --download-limit R   --upload-limit R\n"
    "                       bytes per second, with an optional unit: 500K, 4M, 1G (K = 1024 bytes);\n"
    "                       0: no limit (default)\n"
    "  --torrent-download-limit R   --torrent-upload-limit R\n"
    "                       the same for this download alone, beside the limits above\n"
    "  --proxy socks4|socks5|http://[USER:PASS@]HOST:PORT\n"
    "                       trackers go through the proxy; --p2p-proxy sends peers through it too\n"
    "  --list               print the torrent's files with their indexes and sizes, then exit\n"
    "  --priority INDEX=P   a file's priority: 0 skip, 1 lowest, 2 low, 3 normal (default), 4 high,\n"
    "                       5 highest, 6 the first pieces first (repeatable)\n"
    "  --stream INDEX[:OFFSET[:LENGTH]]\n"
    "                       fetch a byte range of file INDEX first and write it in order to --out FILE\n"
    "                       (--out -: standard output, e.g. zupget --stream 0 --out - x.torrent | mpv -)\n"
    "  --serve ADDR:PORT    serve the files over HTTP on ADDR:PORT while they download, until interrupted:\n"
    "                       http://ADDR:PORT/INDEX or /INDEX/NAME (byte ranges; a range not yet present\n"
    "                       is fetched first), /playlist.m3u lists the audio and video files;\n"
    "                       e.g. zupget --serve 127.0.0.1:8080 x.torrent & mpv http://127.0.0.1:8080/0\n"
    "  --comment STARS:TEXT send a comment rated 0..5 to peers that take comments\n"
    "  --progress text|json|none\n"
    "                       text (default): one line redrawn in place on a terminal, a line a second\n"
    "                       otherwise; json: a JSON object a second; all on standard error\n"
    "  --timeout SECONDS    give up after this long (default: never)\n"
    "  --encryption off|allowed|required\n"
    "                       message stream encryption (RC4) of peer connections: allowed (default)\n"
    "                       takes both and dials encrypted first, again in plaintext when the peer hangs\n"
    "                       up; required takes encrypted peers alone; off speaks plaintext alone\n"
    "  --no-lsd             do not look for peers on the local network (local peer discovery, on by\n"
    "                       default: the torrent is announced there and peers announced there are dialled)\n"
    "  --no-utp  --no-tcp   peers connect over TCP alone, or over uTP alone (UDP, on the --port number);\n"
    "                       by default both, a peer that prefers uTP is tried over uTP first, any other over\n"
    "                       TCP first, each with the other after a failure\n"
    "  --dht-port N  --dht-bootstrap HOST:PORT (repeatable)  --dht-state FILE\n"
    "                       any of these turns the DHT on (UDP port: --dht-port, else --port); the state\n"
    "                       file holds the node's identifier and known nodes, read at start, written at exit\n"
    "  --verbose            write the engine's log (every category, from debug on) to standard error\n"
    "\n"
    "Exit codes: 0 done, 1 bad input, 2 timed out, 3 disk error, 130 interrupted.\n";

// Host is kept without IPv6 brackets, since ParseHostPort strips them. A port parsed by
// ParseHostPort is always 1..65535.
struct THostPort {
  std::string Host;
  uint16_t Port = 0;
};

// An unset Offset means the file's start, and an unset Length means up to its end; Stream() clamps
// a Length that runs past the end.
struct TStream {
  int32_t Index = 0;
  std::optional<int64_t> Offset, Length;
};

// Filled by ParseOptions; the defaults are the ones the usage text gives.
struct TOptions {
  std::string Source;
  std::string Dir = ".";
  uint16_t Port = 6881;
  std::string Bind;
  std::vector<THostPort> Peers;
  bool Seed = false;
  bool Verbose = false;
  // Bytes per second as ParseRate returns them, from 0 (no limit) up to INT32_MAX; the first pair
  // goes to the engine, the second to this torrent alone.
  int32_t DownloadLimit = 0, UploadLimit = 0;
  int32_t TorrentDownloadLimit = 0, TorrentUploadLimit = 0;
  Proxy::IProxyPtr Proxy;
  bool P2PProxy = false;
  bool LocalDiscovery = true;
  bool UseUtp = true, UseTcp = true;
  TEncryptionPolicy Encryption = TEncryptionPolicy::Allowed;
  std::map<int32_t, TFilePriority> Priorities;
  std::optional<TStream> Stream;
  std::string Out;
  std::optional<THostPort> Serve;
  std::optional<std::pair<TRate, std::u16string>> Comment;
  std::string Progress = "text";
  bool List = false;
  std::optional<double> Timeout;
  std::optional<uint16_t> DHTPort;
  std::vector<THostPort> DHTBootstrap;
  std::string DHTState;
  // Any one of the three DHT options turns the DHT on, a --dht-port of 0 included, because the
  // optional is then set.
  bool DHT() const { return DHTPort || !DHTBootstrap.empty() || !DHTState.empty(); }
};

// The whole text must be a number within [AMin, AMax]: "12x" leaves characters unused, and "70000"
// is beyond a port's 65535, so both throw EUsage naming AWhat.
int64_t ParseInteger(const std::string& AText, int64_t AMin, int64_t AMax, const std::string& AWhat) {
  size_t used = 0;
  int64_t value = 0;
  try {
    value = std::stoll(AText, &used);
  } catch (const std::exception&) {
    // A stoll failure (no digits, or beyond int64) falls into the same EUsage as text with junk
    // after the number.
    used = 0;
  }
  if (used == 0 || used != AText.size() || value < AMin || value > AMax)
    throw EUsage("invalid " + AWhat + ": '" + AText + "'");
  return value;
}

// Bytes per second with an optional unit K, M or G (powers of 1024) after an integer or a decimal number.
int32_t ParseRate(const std::string& AText, const std::string& AWhat) {
  std::string number = AText;
  double unit = 1;
  // A trailing letter is taken as the unit; any letter but K, M or G sets the unit to 0, which
  // fails the check below.
  if (!number.empty() && std::isalpha(static_cast<unsigned char>(number.back()))) {
    const char suffix = static_cast<char>(std::toupper(static_cast<unsigned char>(number.back())));
    unit = suffix == 'K' ? 1024.0 : suffix == 'M' ? 1048576.0 : suffix == 'G' ? 1073741824.0 : 0;
    number.pop_back();
  }
  size_t used = 0;
  double value = -1;
  try {
    // Only a digit or '.' may start the number, so signs, spaces, "inf" and "nan" are refused
    // before stod sees them; value then stays -1.
    if (!number.empty() && (std::isdigit(static_cast<unsigned char>(number.front())) || number.front() == '.'))
      value = std::stod(number, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // Trace "1.5K": unit 1024, value 1.5, bytes 1536. "2G" is 2147483648, one past INT32_MAX, and is
  // refused.
  const double bytes = value * unit;
  if (unit == 0 || used == 0 || used != number.size() || !std::isfinite(bytes) || bytes < 0 || bytes > INT32_MAX)
    throw EUsage("invalid " + AWhat + ": '" + AText + "' (bytes per second, e.g. 500K or 4M)");
  // Rounded to the nearest byte, halves away from zero: "1.5" gives 2.
  return static_cast<int32_t>(std::llround(bytes));
}

// HOST:PORT, an IPv6 address in brackets ([::1]:6881).
THostPort ParseHostPort(const std::string& AText, const std::string& AWhat) {
  // The last colon splits host from port, so a bracketed IPv6 address keeps its own colons:
  // "[::1]:6881" gives host "[::1]", then "::1". A text starting with the colon has no host and is
  // refused.
  const size_t colon = AText.rfind(':');
  if (colon == std::string::npos || colon == 0) throw EUsage("invalid " + AWhat + ": '" + AText + "' (HOST:PORT)");
  std::string host = AText.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    throw EUsage("invalid " + AWhat + ": '" + AText + "' (an IPv6 address goes in brackets: [ADDR]:PORT)");
  // Port 0 is refused here, unlike --port, where it means any free port.
  return {host, static_cast<uint16_t>(ParseInteger(AText.substr(colon + 1), 1, 65535, AWhat + " port"))};
}

// A numeric address's own version; a name is resolved to IPv4.
Net::TIPVersion PeerIPVersion(const std::string& AHost) {
  // NumericIPVersion gives nullopt for a host name, so names get IPv4.
  return Net::NumericIPVersion(AHost).value_or(Net::TIPVersion::IPv4);
}

// socks4://, socks5:// or http:// with an optional USER:PASS@ before HOST:PORT.
Proxy::IProxyPtr ParseProxy(const std::string& AText) {
  const size_t scheme = AText.find("://");
  if (scheme == std::string::npos) throw EUsage("invalid proxy: '" + AText + "'");
  const std::string kind = AText.substr(0, scheme);
  Proxy::TProxyType type;
  if (kind == "socks4")
    type = Proxy::TProxyType::ptSOCKS4;
  else if (kind == "socks5")
    type = Proxy::TProxyType::ptSOCKS5;
  else if (kind == "http")
    type = Proxy::TProxyType::ptHTTP;
  else
    throw EUsage("invalid proxy type: '" + kind + "'");
  std::string rest = AText.substr(scheme + 3), user, password;
  if (const size_t at = rest.rfind('@'); at != std::string::npos) {
    const std::string login = rest.substr(0, at);
    const size_t colon = login.find(':');
    user = login.substr(0, colon);
    password = colon == std::string::npos ? std::string() : login.substr(colon + 1);
    rest = rest.substr(at + 1);
  }
  const THostPort address = ParseHostPort(rest, "proxy address");
  return Proxy::CreateProxy(type, address.Host, address.Port, user, password);
}

// Arguments are read in one pass, in any order. The last value of a single-valued option wins,
// while --peer and --dht-bootstrap accumulate. The checks after the loop need every option seen,
// so they come last.
TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Calling value() advances i, so the loop does not read the option's value again as an
    // argument.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw EUsage(arg + " needs a value");
      return args[++i];
    };
    if (arg == "--dir") {
      options.Dir = value();
      if (options.Dir.empty()) throw EUsage("invalid download folder: '' (give a folder, e.g. --dir .)");
    } else if (arg == "--port") {
      options.Port = static_cast<uint16_t>(ParseInteger(value(), 0, 65535, "port"));
    } else if (arg == "--bind") {
      options.Bind = value();
      if (!Net::TSocketAddress::IsNumeric(options.Bind)) throw EUsage("invalid bind address: '" + options.Bind + "'");
      options.Bind = Net::TSocketAddress::FromNumeric(options.Bind, 0).Host();  // "[::1]" as "::1"
    } else if (arg == "--peer") {
      options.Peers.push_back(ParseHostPort(value(), "peer"));
    } else if (arg == "--seed") {
      options.Seed = true;
    } else if (arg == "--verbose") {
      options.Verbose = true;
    } else if (arg == "--download-limit") {
      options.DownloadLimit = ParseRate(value(), "download limit");
    } else if (arg == "--upload-limit") {
      options.UploadLimit = ParseRate(value(), "upload limit");
    } else if (arg == "--torrent-download-limit") {
      options.TorrentDownloadLimit = ParseRate(value(), "torrent download limit");
    } else if (arg == "--torrent-upload-limit") {
      options.TorrentUploadLimit = ParseRate(value(), "torrent upload limit");
    } else if (arg == "--proxy") {
      options.Proxy = ParseProxy(value());
    } else if (arg == "--p2p-proxy") {
      options.P2PProxy = true;
    } else if (arg == "--encryption") {
      const std::string& text = value();
      const std::map<std::string, TEncryptionPolicy> policies = {{"off", TEncryptionPolicy::Off},
                                                                 {"allowed", TEncryptionPolicy::Allowed},
                                                                 {"required", TEncryptionPolicy::Required}};
      const auto policy = policies.find(text);
      if (policy == policies.end()) throw EUsage("invalid encryption: '" + text + "' (off, allowed or required)");
      options.Encryption = policy->second;
    } else if (arg == "--no-lsd") {
      options.LocalDiscovery = false;
    } else if (arg == "--no-utp") {
      options.UseUtp = false;
    } else if (arg == "--no-tcp") {
      options.UseTcp = false;
    } else if (arg == "--priority") {
      const std::string& text = value();
      const size_t equals = text.find('=');
      if (equals == std::string::npos) throw EUsage("invalid priority: '" + text + "' (INDEX=0..6)");
      // The index is only bounded by INT32_MAX here; it is checked against the file count in
      // ApplyPriorities, once the file list is known.
      const auto index = static_cast<int32_t>(ParseInteger(text.substr(0, equals), 0, INT32_MAX, "file index"));
      TFilePriority priority = fpNormal;
      // The returned result is not checked: if the conversion does not set priority, the file
      // keeps fpNormal. Repeating an index keeps the last priority given.
      FilePriorityFromWire(ParseInteger(text.substr(equals + 1), 0, 6, "priority"), priority);
      options.Priorities[index] = priority;
    } else if (arg == "--stream") {
      std::stringstream parts(value());
      std::string part;
      std::vector<std::string> fields;
      while (std::getline(parts, part, ':')) fields.push_back(part);
      if (fields.empty() || fields.size() > 3) throw EUsage("invalid stream range (INDEX[:OFFSET[:LENGTH]])");
      TStream stream;
      stream.Index = static_cast<int32_t>(ParseInteger(fields[0], 0, INT32_MAX, "file index"));
      if (fields.size() > 1) stream.Offset = ParseInteger(fields[1], 0, INT64_MAX, "stream offset");
      if (fields.size() > 2) stream.Length = ParseInteger(fields[2], 0, INT64_MAX, "stream length");
      options.Stream = stream;
    } else if (arg == "--out") {
      options.Out = value();
      if (options.Out.empty()) throw EUsage("invalid output: '' (a file, or - for standard output)");
    } else if (arg == "--serve") {
      options.Serve = ParseHostPort(value(), "serve address");
      // The serve address must be numeric; names are not resolved here.
      if (!Net::TSocketAddress::IsNumeric(options.Serve->Host))
        throw EUsage("invalid serve address: '" + options.Serve->Host + "' (a numeric address, e.g. 127.0.0.1)");
    } else if (arg == "--list") {
      options.List = true;
    } else if (arg == "--comment") {
      const std::string& text = value();
      const size_t colon = text.find(':');
      if (colon == std::string::npos) throw EUsage("invalid comment: '" + text + "' (STARS:TEXT)");
      // Only the first colon splits, so the text may hold colons: "5:good: really" gives 5 stars
      // and "good: really".
      const std::optional<std::u16string> comment = Basic::Utf8ToUtf16(std::string_view(text).substr(colon + 1));
      if (!comment) throw EUsage("invalid comment: the text is not UTF-8");
      options.Comment.emplace(static_cast<TRate>(ParseInteger(text.substr(0, colon), 0, MaxRate, "stars")), *comment);
    } else if (arg == "--progress") {
      options.Progress = value();
      if (options.Progress != "text" && options.Progress != "json" && options.Progress != "none")
        throw EUsage("invalid progress: '" + options.Progress + "' (text, json or none)");
    } else if (arg == "--timeout") {
      const std::string& text = value();
      size_t used = 0;
      try {
        options.Timeout = std::stod(text, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // Zero, negative and non-finite time-outs are refused; a huge one is taken, and WaitStep
      // treats anything beyond a century as never.
      if (used == 0 || used != text.size() || !std::isfinite(*options.Timeout) || *options.Timeout <= 0)
        throw EUsage("invalid timeout: '" + text + "' (seconds, e.g. 60 or 0.5)");
    } else if (arg == "--dht-port") {
      options.DHTPort = static_cast<uint16_t>(ParseInteger(value(), 0, 65535, "DHT port"));
    } else if (arg == "--dht-bootstrap") {
      options.DHTBootstrap.push_back(ParseHostPort(value(), "DHT bootstrap node"));
    } else if (arg == "--dht-state") {
      options.DHTState = value();
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(Usage, stdout);
      // Arguments before --help are already parsed and may still fail; the ones after it are never
      // read.
      std::exit(ecDone);
    } else if (arg.rfind("--", 0) == 0) {
      throw EUsage("unknown option " + arg);
    } else if (options.Source.empty()) {
      options.Source = arg;
    } else {
      throw EUsage("more than one source: '" + arg + "'");
    }
  }
  if (options.Source.empty()) throw EUsage("no source given");
  if (!options.UseUtp && !options.UseTcp) throw EUsage("--no-utp and --no-tcp leave no way to reach a peer");
  if (options.Stream && options.Out.empty()) throw EUsage("--stream needs --out FILE");
  // --list prints the file list without starting the engine, and a magnet link brings its file
  // list only with metadata fetched from peers.
  if (options.List && options.Source.rfind("magnet:", 0) == 0) throw EUsage("--list needs a torrent file");
  return options;
}

// Any failure to read the torrent becomes EUsage, so it exits with code 1.
IMetaFilePtr ReadTorrent(const std::string& APath) {
  try {
    return TMetafile::FromFile(APath);
  } catch (const std::exception& e) {
    throw EUsage(std::string("cannot read torrent: ") + e.what());
  }
}

// "12.3 MiB" and the like.
std::string Size(double ABytes) {
  static const char* const Units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  // Divides by 1024 up to TiB: 1536 gives "1.5 KiB", and 500 stays "500 B" with no decimals.
  while (ABytes >= 1024 && unit + 1 < std::size(Units)) {
    ABytes /= 1024;
    ++unit;
  }
  return unit == 0 ? Basic::Format("%.0f B", ABytes) : Basic::Format("%.1f %s", ABytes, Units[unit]);
}

// "1:02:03", "4:05", or "-" when unknown.
std::string Duration(double ASeconds) {
  // "-" covers infinities and NaN, the -1 PrintProgress passes at zero speed, and anything past
  // 99:59:59 (359999 s). Trace 3723: "1:02:03".
  if (!std::isfinite(ASeconds) || ASeconds < 0 || ASeconds > 359999) return "-";
  const auto total = static_cast<long>(ASeconds);
  return total >= 3600 ? Basic::Format("%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60)
                       : Basic::Format("%ld:%02ld", total / 60, total % 60);
}

const char* WebSeedKind(const TWebSeedSource& ASource) { return ASource.ByPiece ? "piece seed" : "web seed"; }

const char* WebSeedStatusName(TWebSeedState::TStatus AStatus) {
  switch (AStatus) {
    case TWebSeedState::wsIdle: return "idle";
    case TWebSeedState::wsFetching: return "fetching";
    case TWebSeedState::wsWaiting: return "waiting";
    case TWebSeedState::wsDropped: return "dropped";
    case TWebSeedState::wsBanned: return "banned";
  }
  return "unknown";
}

// One line per file: its index (for --priority and --stream), size and path; then the web seeds.
void ListFiles(const IMetaFilePtr& AMetafile) {
  const std::vector<IFileItemPtr> files = DataFiles(*AMetafile);
  std::printf("%s: %zu files, %s\n", AMetafile->Name().c_str(), files.size(), Size(static_cast<double>(DataSize(*AMetafile))).c_str());
  for (size_t i = 0; i < files.size(); ++i)
    std::printf("%5zu  %12llu  %s\n", i, static_cast<unsigned long long>(files[i]->FileSize()), files[i]->FilePath().c_str());
  for (const TWebSeedSource& source : AMetafile->WebSeeds()) std::printf("%s  %s\n", WebSeedKind(source), source.URL.c_str());
}

std::string JsonString(const std::string& AText) {
  std::string result = "\"";
  for (char c : AText) {
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      result += escaped;
    } else {
      result += c;
    }
  }
  return result + "\"";
}

// Wakes the main loop on engine events and on SIGINT or SIGTERM.
class TEvents {
public:
  // A counter rather than a flag: WaitUntil notes its value on entry and ends only on a change
  // after that. A Wake that came before the note does not end the wait, so the deadline bounds how
  // long one can be missed.
  void Wake() {
    std::lock_guard lock(FLock);
    ++FGeneration;
    FWake.notify_all();
  }
  void Interrupt() {
    // The flag is set before the wake so the woken waiter already sees it.
    FInterrupted = true;
    Wake();
  }
  bool Interrupted() const { return FInterrupted; }
  // Waits until an event arrives or ADeadline passes.
  void WaitUntil(TSteady::time_point ADeadline) {
    std::unique_lock lock(FLock);
    const uint64_t seen = FGeneration;
    // The predicate makes a spurious wake-up wait on until a real Wake or the deadline.
    FWake.wait_until(lock, ADeadline, [&] { return FGeneration != seen; });
  }

private:
  std::mutex FLock;
  std::condition_variable FWake;
  uint64_t FGeneration = 0;
  // Atomic because the signal thread sets it and the main loop reads it without FLock.
  std::atomic<bool> FInterrupted{false};
};

// Run drives it: Open builds the engine and the seeding, Stream or Download loops on WaitStep, and
// Shutdown releases everything on each way out.
class TClient {
public:
  explicit TClient(TOptions AOptions) : FOptions(std::move(AOptions)) {}
  int Run();

private:
  TOptions FOptions;
  TEvents FEvents;
  std::shared_ptr<TBittorrent> FEngine;
  ISeedingPtr FSeeding;
  IStreamServerPtr FServer;
  // Set at construction, so Elapsed and the time-out both count the time spent opening.
  TSteady::time_point FStart = TSteady::now();
  bool FPrioritiesApplied = false;
  bool FDHTReadyReported = false;
  // When the command-line peers were last offered; OfferPeers waits five seconds after it.
  TSteady::time_point FLastPeersOffer;
  std::mutex FOutputLock;
  bool FLineDrawn = false;  // a progress line redrawn in place is on the terminal; under FOutputLock
  std::map<std::string, std::string> FTrackerErrors;  // the last error said of each tracker
  std::map<std::string, std::string> FWebSeedNews;    // the last state said of each web seed

  double Elapsed() const { return std::chrono::duration<double>(TSteady::now() - FStart).count(); }
  // Where lines for the user go: standard output, unless the stream goes there.
  FILE* Info() const { return FOptions.Out == "-" ? stderr : stdout; }
  // Redrawing in place needs text progress and a terminal on standard error; redirected, text
  // progress is one line a second.
  bool RedrawnProgress() const { return FOptions.Progress == "text" && isatty(fileno(stderr)); }
  // One line on standard error, below the progress line redrawn in place, if any.
  void Say(const std::string& ALine);
  void ReportTrackerErrors();
  void ReportWebSeeds();
  void PrintSummary(int ACode);
  std::string DataPath() const;
  void Open();
  void StartDHT();
  void StartServer();
  void ReportDHTReady();
  // Stops the engine and writes the DHT state; the engine is released.
  void Shutdown();
  void WatchSeeding();
  void ApplyPriorities();
  void OfferPeers();
  bool Complete() const;
  void PrintProgress(bool ADone);
  int Download();
  int Stream();
  // Waits for an event until the next progress line is due; false once interrupted or timed out.
  std::optional<int> WaitStep(TSteady::time_point& ANextProgress);
};

void TClient::Say(const std::string& ALine) {
  std::lock_guard lock(FOutputLock);
  // When a redrawn progress line is on the terminal, a newline first moves the message below it
  // instead of writing over it.
  std::fprintf(stderr, "%szupget: %s\n", FLineDrawn ? "\n" : "", ALine.c_str());
  // The next progress line then starts fresh instead of erasing this message.
  FLineDrawn = false;
  std::fflush(stderr);
}

void TClient::Open() {
  IMetaFilePtr metafile;
  IMagnetLinkPtr link;
  if (FOptions.Source.rfind("magnet:", 0) == 0) {
    if (!TMagnetLink::IsValidURL(FOptions.Source)) throw EUsage("invalid magnet link");
    link = std::make_shared<TMagnetLink>(FOptions.Source);
    // Warns when nothing could find peers: no tracker in the link, no DHT and no --peer.
    if (link->Trackers().empty() && !FOptions.DHT() && FOptions.Peers.empty())
      Say("the magnet link names no tracker and the DHT is off: only peers that dial in or are on the local "
          "network can be found (add --peer HOST:PORT or --dht-bootstrap HOST:PORT)");
  } else {
    metafile = ReadTorrent(FOptions.Source);
  }
  // Every engine setting is made before Start; StartDHT must also run before it.
  FEngine = std::make_shared<TBittorrent>(Basic::TUniString(), FOptions.Port, FOptions.Bind);
  FEngine->GetSpeedThrottler()->SetRecvBytesPerSec(FOptions.DownloadLimit);
  FEngine->GetSpeedThrottler()->SetSendBytesPerSec(FOptions.UploadLimit);
  if (FOptions.Proxy) {
    FEngine->SetProxy(FOptions.Proxy);
    FEngine->SetP2PProxy(FOptions.P2PProxy);
  }
  FEngine->SetLocalDiscovery(FOptions.LocalDiscovery);
  FEngine->SetUseUtp(FOptions.UseUtp);
  FEngine->SetUseTcp(FOptions.UseTcp);
  FEngine->SetEncryptionPolicy(FOptions.Encryption);
  if (FOptions.DHT()) StartDHT();
  FEngine->Start();
  if (const std::string error = FEngine->GetLastError(); !error.empty()) Say(error);
  if (const std::string error = FEngine->GetLocalDiscoveryError(); !error.empty()) Say(error);
  // With --port 0 the engine picks a free port, so the port is printed for others to dial.
  if (FOptions.Port == 0) {
    const uint16_t port = FEngine->GetListenPort();
    const std::string where = FOptions.Bind.empty() ? "port " + std::to_string(port)
                                                    : Net::TSocketAddress::FromNumeric(FOptions.Bind, port).ToString();
    std::fprintf(Info(), "listening on %s\n", where.c_str());
  }
  std::fflush(Info());
  // The engine-wide limits were set above; these apply to this torrent alone.
  FSeeding = link ? FEngine->AddMagnet(link, FOptions.Dir) : FEngine->AddTorrent(metafile, FOptions.Dir);
  FSeeding->GetSpeedThrottler()->SetRecvBytesPerSec(FOptions.TorrentDownloadLimit);
  FSeeding->GetSpeedThrottler()->SetSendBytesPerSec(FOptions.TorrentUploadLimit);
  WatchSeeding();
  if (FOptions.Comment) FSeeding->AddComment(FOptions.Comment->first, FOptions.Comment->second);
  ApplyPriorities();
  for (const THostPort& peer : FOptions.Peers) {
    try {
      // A peer that fails here is bad input (exit 1); later offers in OfferPeers only log such
      // failures.
      FEngine->AddPeer(FSeeding->GetInfoHash(), peer.Host, peer.Port, PeerIPVersion(peer.Host));
    } catch (const std::exception& e) {
      throw EUsage("cannot add peer " + peer.Host + ": " + e.what());
    }
  }
  // Counting from now makes OfferPeers wait five seconds before offering the peers again.
  FLastPeersOffer = TSteady::now();
  FSeeding->Touch();
  if (FOptions.Serve) StartServer();
}

void TClient::StartServer() {
  try {
    // Any failure to set up the server becomes EUsage, ending with exit code 1.
    FServer = std::make_shared<TStreamServer>(SeedingStreamRoutes(FSeeding), FOptions.Serve->Host, FOptions.Serve->Port);
  } catch (const std::exception& e) {
    throw EUsage(std::string("cannot serve: ") + e.what());
  }
  std::fprintf(Info(), "serving %s/INDEX\n", FServer->GetBase().c_str());
  std::fflush(Info());
}

// Before the engine starts: the DHT is driven from Start on.
void TClient::StartDHT() {
  // A damaged state file costs only its nodes; it is replaced at the end.
  DHT::TDHTState state;
  try {
    // A state file that fails to read is logged and replaced by an empty state, so the DHT still
    // starts.
    if (!FOptions.DHTState.empty()) state = DHT::ReadDHTState(FOptions.DHTState);
  } catch (const std::exception& e) {
    ZT_LOG(DHT, Warning, "the DHT state file is not read: ", e.what());
  }
  std::vector<std::string> bootstrap;
  for (const THostPort& node : FOptions.DHTBootstrap)
    bootstrap.push_back("udp://" + (node.Host.find(':') == std::string::npos ? node.Host : "[" + node.Host + "]") + ":" +
                        std::to_string(node.Port));
  // Without --dht-port the DHT uses the number given to --port, as a UDP port.
  const uint16_t port = FOptions.DHTPort.value_or(FOptions.Port);
  try {
    FEngine->InitializeDHT(state.LocalID, port, state.Nodes, bootstrap);
  } catch (const std::exception& e) {
    throw EUsage("cannot start the DHT on UDP port " + std::to_string(port) + ": " + e.what());
  }
  std::fprintf(Info(), "DHT node %s with %zu saved nodes\n", FEngine->GetDHTLocalID().ToHexString().c_str(),
              FEngine->GetDHTNodes().size());
}

void TClient::ReportDHTReady() {
  // Said at most once a run, and only once the DHT is on and the engine reports it ready.
  if (FDHTReadyReported || !FOptions.DHT() || !FEngine->GetDHTReady()) return;
  FDHTReadyReported = true;
  // The lock keeps this line from mixing with a progress line or a comment printed from a
  // callback.
  std::lock_guard lock(FOutputLock);
  std::fprintf(stderr, "DHT ready: %zu nodes\n", FEngine->GetDHTNodes().size());
  std::fflush(stderr);
}

// Pieces are written as soon as they are verified; stopping the engine lets every write in progress end.
void TClient::Shutdown() {
  // Nothing to stop if Open failed before creating the engine.
  if (!FEngine) return;
  // Clients of the server go first: their reads need the transfer.
  FServer.reset();
  FEngine->Stop();
  // Written after Stop, so the saved nodes are the final list; an engine with an empty DHT
  // identifier has nothing to save.
  if (!FOptions.DHTState.empty() && !FEngine->GetDHTLocalID().Empty()) {
    try {
      DHT::WriteDHTState(FOptions.DHTState, {FEngine->GetDHTLocalID(), FEngine->GetDHTNodes()});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zupget: cannot save the DHT state: %s\n", e.what());
    }
  }
  // The seeding is released before the engine that holds it.
  FSeeding.reset();
  FEngine.reset();
}

// Peers given on the command line are offered again now and then: one that was not up yet, or whose
// connection dropped, is dialled again (the transfer ignores addresses already in its swarm).
void TClient::OfferPeers() {
  // Checked from WaitStep each turn, so offers come about every five seconds at most.
  if (FOptions.Peers.empty() || TSteady::now() - FLastPeersOffer < std::chrono::seconds(5)) return;
  FLastPeersOffer = TSteady::now();
  for (const THostPort& peer : FOptions.Peers) {
    try {
      FEngine->AddPeer(FSeeding->GetInfoHash(), peer.Host, peer.Port, PeerIPVersion(peer.Host));
    } catch (const std::exception& e) {
      // A name that no longer resolves is tried again at the next offer.
      ZT_LOG(Peer, Info, "peer ", peer.Host, " not added: ", e.what());
    }
  }
}

void TClient::WatchSeeding() {
  // State changes and metadata wake the main loop so it re-checks at once instead of waiting out
  // its one-second deadline.
  FSeeding->SetOnStateChanged([this](ISeeding&, TSeedingStates) { FEvents.Wake(); });
  // Only a stream waits for pieces; a download's end is a change of state, and waking this loop for every
  // piece of a download of small pieces cost a thread switch and a turn on the transfer's lock each.
  if (FOptions.Stream) FSeeding->SetOnPieceCompleted([this](ISeeding&, int32_t) { FEvents.Wake(); });
  FSeeding->SetOnMetadataLoaded([this](ISeeding&, const IMetaFilePtr&) { FEvents.Wake(); });
  // Comments are printed from the callback; the lock keeps them apart from progress output.
  FSeeding->SetOnReceiveComment([this](ISeeding&, const ICommentPtr& AComment) {
    std::lock_guard lock(FOutputLock);
    std::fprintf(Info(), "comment: %u %s\n", AComment->GetRate(), Basic::Utf16ToUtf8(AComment->GetText()).c_str());
    std::fflush(Info());
  });
}

// Priorities need the file list, which a magnet link brings only with its metadata.
void TClient::ApplyPriorities() {
  // Runs once, as soon as metadata exists; Download calls it every turn until then. An index past
  // the file list throws EUsage out of the loop, and Run shuts down and rethrows it.
  if (FPrioritiesApplied || !FSeeding->GetMetafile()) return;
  FPrioritiesApplied = true;
  const std::vector<ISeedingItemPtr> items = FSeeding->GetItems();
  for (const auto& [index, priority] : FOptions.Priorities) {
    if (index >= static_cast<int32_t>(items.size()))
      throw EUsage("no file " + std::to_string(index) + " (the torrent has " + std::to_string(items.size()) + ")");
    items[static_cast<size_t>(index)]->SetPriority(priority);
  }
}

bool TClient::Complete() const {
  const TSeedingStates states = FSeeding->GetStates();
  // A completed torrent whose data is being checked again does not count as complete until the
  // check ends.
  return states.Contains(ssCompleted) && !states.Contains(ssChecking);
}

void TClient::PrintProgress(bool ADone) {
  if (FOptions.Progress == "none") return;
  const TSeedingStates states = FSeeding->GetStates();
  const TBitField present = FSeeding->GetBitField();
  const IMetaFilePtr metafile = FSeeding->GetMetafile();
  const auto counter = FSeeding->GetCounter();
  const double t = Elapsed();
  const int32_t pieces = present.CheckedCount();
  // Before a magnet link's metadata arrives, the total is 0.
  const int32_t total = metafile ? metafile->PiecesCount() : 0;
  const uint64_t downloaded = FSeeding->GetDownloadedSize();
  const uint64_t uploaded = counter->GetTotalUploaded();
  // The engine's counter is ticked by its loop, so its speeds also fall to 0 when traffic stops.
  const double down = FEngine->GetCounter()->GetDownloadSpeed(), up = FEngine->GetCounter()->GetUploadSpeed();
  const int32_t peers = FSeeding->GetPeersCount();
  // With the DHT on, the json form gains its state; the other fields stay as they are.
  const std::string dht = FOptions.DHT() ? Basic::Format(",\"dht_ready\":%s,\"dht_nodes\":%zu",
                                                         FEngine->GetDHTReady() ? "true" : "false",
                                                         FEngine->GetDHTNodes().size())
                                         : std::string();
  // With web seeds, the json form gains each one's state.
  std::string webSeeds;
  // Each web seed becomes one JSON object, joined by commas.
  for (const TWebSeedState& seed : FSeeding->GetWebSeeds())
    webSeeds += Basic::Format("%s{\"url\":%s,\"status\":\"%s\",\"downloaded\":%llu,\"error\":%s}",
                              webSeeds.empty() ? "" : ",", JsonString(seed.Source.URL).c_str(),
                              WebSeedStatusName(seed.Status), static_cast<unsigned long long>(seed.Downloaded),
                              JsonString(seed.LastError).c_str());
  if (!webSeeds.empty()) webSeeds = ",\"web_seeds\":[" + webSeeds + "]";
  // Values are gathered before the lock, which guards the output alone.
  std::lock_guard lock(FOutputLock);
  if (FOptions.Progress == "json") {
    std::string names;
    for (const std::string& name : SeedingStateNames(states)) names += (names.empty() ? "" : ",") + JsonString(name);
    std::fprintf(stderr,
                 "{\"t\":%.3f,\"states\":[%s],\"pieces\":%d,\"pieces_total\":%d,\"percent\":%.2f,\"downloaded\":%llu,"
                 "\"uploaded\":%llu,\"down_bps\":%.0f,\"up_bps\":%.0f,\"peers\":%d,\"done\":%s%s%s}\n",
                 t, names.c_str(), pieces, total, FSeeding->GetPercentComplete(), static_cast<unsigned long long>(downloaded),
                 static_cast<unsigned long long>(uploaded), down, up, peers, ADone ? "true" : "false", dht.c_str(), webSeeds.c_str());
  } else if (RedrawnProgress()) {
    // One line redrawn in place: what a person watching wants to know.
    const uint64_t wanted = FSeeding->GetWantedSize();
    // Clamped to 0, so unsigned subtraction cannot wrap when more was downloaded than wanted.
    const double left = wanted > downloaded ? static_cast<double>(wanted - downloaded) : 0.0;
    // One label, in priority order: checking, then metadata (a magnet link without it yet), then
    // done.
    const std::string state = states.Contains(ssChecking) ? "checking" : !metafile ? "metadata" : ADone ? "done" : "";
    // "\r" goes back to the line's start and ESC[K erases it; no newline follows, so the next call
    // draws over it, and FLineDrawn tells Say and Run to end the line first.
    std::fprintf(stderr, "\r\x1b[K%6.2f%%  %s / %s  down %s/s  up %s/s  ETA %s  peers %d%s%s",
                 FSeeding->GetPercentComplete(), Size(static_cast<double>(downloaded)).c_str(),
                 Size(static_cast<double>(wanted)).c_str(), Size(down).c_str(), Size(up).c_str(),
                 ADone ? "0:00" : Duration(down > 0 ? left / down : -1).c_str(), peers, state.empty() ? "" : "  ",
                 state.c_str());
    FLineDrawn = true;
  } else {
    const std::string names = SeedingStateText(states);
    std::fprintf(stderr, "[%7.1fs] %-32s %d/%d pieces %6.2f%%  down %.1f KiB/s  up %.1f KiB/s  peers %d%s\n", t,
                 names.c_str(), pieces, total, FSeeding->GetPercentComplete(), down / 1024, up / 1024, peers,
                 ADone ? "  done" : "");
  }
  std::fflush(stderr);
}

// Each tracker's failure is said once, when it first happens or changes.
void TClient::ReportTrackerErrors() {
  // Only web trackers expose an error to read. Trace: "timeout" is said; the same error next turn
  // is skipped; "" is then stored silently; a later "timeout" is said again.
  for (const ITrackerPtr& tracker : FSeeding->GetTrackers()) {
    const auto web = std::dynamic_pointer_cast<IWebTracker>(tracker);
    if (!web) continue;
    const std::string error = web->GetLastError();
    std::string& said = FTrackerErrors[web->GetTrackerURL()];
    if (error == said) continue;
    said = error;
    if (!error.empty()) Say("tracker " + web->GetTrackerURL() + ": " + error);
  }
}

// A web seed's failure is said once, when it first happens or changes, and so is its end.
void TClient::ReportWebSeeds() {
  for (const TWebSeedState& seed : FSeeding->GetWebSeeds()) {
    const bool out = seed.Status == TWebSeedState::wsDropped || seed.Status == TWebSeedState::wsBanned;
    // The news is empty while a seed works without error. A dropped or banned seed is named by its
    // status, and any other error reads "failed", so the end of a seed is said even with no error
    // text.
    const std::string news = seed.LastError.empty() && !out
                                 ? std::string()
                                 : Basic::Format("%s: %s", out ? WebSeedStatusName(seed.Status) : "failed",
                                                 seed.LastError.c_str());
    std::string& said = FWebSeedNews[seed.Source.URL];
    if (news == said) continue;
    said = news;
    if (!news.empty()) Say(Basic::Format("%s %s: %s", WebSeedKind(seed.Source), seed.Source.URL.c_str(), news.c_str()));
  }
}

// Where the data lies: the engine keeps a torrent in a folder of its own (named after the file, for a torrent
// of one file), so the file itself is named when there is one, else that folder.
std::string TClient::DataPath() const {
  const IMetaFilePtr metafile = FSeeding->GetMetafile();
  // Before metadata, no name is known, so the download folder itself is given.
  if (!metafile) return FOptions.Dir;
  const std::filesystem::path folder = FSeeding->GetDownloadPath();
  // A torrent of one file names that file inside the torrent's folder.
  return (metafile->FilesCount() == 1 ? folder / metafile->Files()[0]->FilePath() : folder).string();
}

// The last words for a person: where the data is and how it went, or how to go on.
void TClient::PrintSummary(int ACode) {
  // JSON output keeps standard error to JSON lines alone, so no summary; none either if Open
  // failed before the seeding existed.
  if (FOptions.Progress == "json" || !FSeeding) return;
  const double seconds = Elapsed();
  const std::string percent = Basic::Format("%.1f%%", FSeeding->GetPercentComplete());
  const std::string path = DataPath();
  if (ACode == ecDone) {
    // The average is over the whole run, opening included.
    const auto bytes = static_cast<double>(FSeeding->GetCounter()->GetTotalDownloaded());
    Say(Basic::Format("done: %s, %s in %s, %s downloaded at %s/s on average", path.c_str(),
                      Size(static_cast<double>(FSeeding->GetWantedSize())).c_str(), Duration(seconds).c_str(),
                      Size(bytes).c_str(), Size(seconds > 0 ? bytes / seconds : 0).c_str()));
  } else if (ACode == ecInterrupted || ACode == ecTimeout) {
    Say(Basic::Format("stopped at %s of %s: the same command resumes it", percent.c_str(), path.c_str()));
  }
}

std::optional<int> TClient::WaitStep(TSteady::time_point& ANextProgress) {
  // Beyond a century a time-out is never reached; the check keeps the clock arithmetic from overflowing.
  constexpr double NeverSeconds = 100.0 * 365 * 24 * 3600;
  // Sleeps until the next progress line is due, or until the time-out if that comes sooner.
  TSteady::time_point deadline = ANextProgress;
  std::optional<TSteady::time_point> giveUp;
  // The time-out counts from FStart, the start of the run.
  if (FOptions.Timeout && *FOptions.Timeout < NeverSeconds)
    giveUp = FStart + std::chrono::duration_cast<TSteady::duration>(std::chrono::duration<double>(*FOptions.Timeout));
  if (giveUp) deadline = std::min(deadline, *giveUp);
  FEvents.WaitUntil(deadline);
  // An interrupt after completion counts as done: stopping a --seed or --serve run exits with 0.
  if (FEvents.Interrupted()) return Complete() ? ecDone : ecInterrupted;
  if (giveUp && TSteady::now() >= *giveUp) {
    Say(Basic::Format("timed out after %g s", *FOptions.Timeout));
    return ecTimeout;
  }
  // The checks run in order: interrupt, then time-out, then disk error, and only then the periodic
  // work below.
  if (FSeeding->GetStates().Contains(ssError)) {
    const std::string reason = FSeeding->GetLastError();
    Say("disk error, the transfer stopped: " + (reason.empty() ? std::string("unknown cause") : reason));
    return ecDiskError;
  }
  OfferPeers();
  ReportDHTReady();
  ReportTrackerErrors();
  ReportWebSeeds();
  if (TSteady::now() >= ANextProgress) {
    PrintProgress(Complete());
    // The next line is scheduled from now, not from when it was due, so a late turn does not bring
    // a burst of lines.
    ANextProgress = TSteady::now() + std::chrono::seconds(1);
  }
  return std::nullopt;
}

int TClient::Download() {
  auto nextProgress = TSteady::now() + std::chrono::seconds(1);
  bool reported = false;
  for (;;) {
    ApplyPriorities();
    // The done line is printed once; with --seed or --serve the loop goes on until WaitStep
    // returns, which after completion is ecDone on interrupt.
    if (Complete() && !reported) {
      reported = true;
      PrintProgress(true);
      // Served files stay served until interrupted: a player may still be reading them.
      if (!FOptions.Seed && !FOptions.Serve) return ecDone;
    }
    if (std::optional<int> code = WaitStep(nextProgress)) return *code;
  }
}

int TClient::Stream() {
  auto nextProgress = TSteady::now() + std::chrono::seconds(1);
  // A magnet link has no file list until metadata arrives, so the loop waits for it first.
  while (!FSeeding->GetMetafile())
    if (std::optional<int> code = WaitStep(nextProgress)) return *code;
  ApplyPriorities();
  const std::vector<ISeedingItemPtr> items = FSeeding->GetItems();
  if (FOptions.Stream->Index >= static_cast<int32_t>(items.size()))
    throw EUsage("no file " + std::to_string(FOptions.Stream->Index));
  const ISeedingItemPtr item = items[static_cast<size_t>(FOptions.Stream->Index)];
  const auto size = static_cast<int64_t>(item->GetFileSize());
  const int64_t offset = FOptions.Stream->Offset.value_or(0);
  // An offset equal to the size is allowed: the range is then empty and nothing is written.
  if (offset > size) throw EUsage("stream offset beyond the file's end");
  // The length is clamped to the rest of the file: with a size of 1000 and "--stream 0:200:5000",
  // 800 bytes are streamed.
  const int64_t length = std::min(FOptions.Stream->Length.value_or(size - offset), size - offset);
  std::ofstream file;
  if (FOptions.Out != "-") {
    // The output is truncated each run, even when the download itself resumes.
    file.open(FOptions.Out, std::ios::binary | std::ios::trunc);
    if (!file) throw EUsage("cannot write " + FOptions.Out + ": " + std::strerror(errno));
  }
  std::ostream& out = FOptions.Out == "-" ? std::cout : file;
  const std::string outName = FOptions.Out == "-" ? std::string("standard output") : FOptions.Out;

  const int64_t pieceLength = FSeeding->GetMetafile()->PieceLength();
  // The file's place in the torrent's data, needed to map positions in the file onto piece
  // boundaries.
  const int64_t fileOffset = static_cast<int64_t>(DataFiles(*FSeeding->GetMetafile())[static_cast<size_t>(FOptions.Stream->Index)]->FileOffset());
  const auto started = TSteady::now();
  std::optional<double> firstByte;
  std::vector<char> buffer;
  int64_t position = offset;
  auto lastRequire = TSteady::time_point{};
  while (position < offset + length) {
    // A player asks again now and then: pieces whose requests timed out go back to the head of the queue.
    if (TSteady::now() - lastRequire >= std::chrono::seconds(1)) {
      // The rest of the range is asked for again at most once a second; lastRequire starts at the
      // clock's epoch, so the first turn asks at once.
      item->Require(position, offset + length - position);
      lastRequire = TSteady::now();
    }
    // Up to the end of the piece that holds the position.
    const int64_t pieceEnd = ((fileOffset + position) / pieceLength + 1) * pieceLength - fileOffset;
    const int64_t chunk = std::min(pieceEnd, offset + length) - position;
    // When the data is not loaded or nothing is read, the loop waits in WaitStep; each completed
    // piece wakes it, because WatchSeeding sets that callback for streams.
    if (item->IsLoaded(position, chunk)) {
      buffer.resize(static_cast<size_t>(chunk));
      const int32_t read = item->Read(buffer.data(), position, static_cast<int32_t>(chunk));
      if (read > 0) {
        // Each piece goes out as it arrives (a player reads along; a full disk is noticed at once).
        errno = 0;
        out.write(buffer.data(), read);
        out.flush();
        if (!out) {
          Say("cannot write " + outName + (errno ? std::string(": ") + std::strerror(errno) : std::string()));
          return ecDiskError;
        }
        position += read;
        if (!firstByte) firstByte = std::chrono::duration<double>(TSteady::now() - started).count();
        // Skips the wait so pieces already present go out back to back.
        continue;
      }
    }
    if (std::optional<int> code = WaitStep(nextProgress)) return *code;
  }
  if (file.is_open()) {
    errno = 0;
    // Closing flushes what is left, so it can fail too, and it is checked like a write.
    file.close();
    if (!file) {
      Say("cannot write " + outName + (errno ? std::string(": ") + std::strerror(errno) : std::string()));
      return ecDiskError;
    }
  }
  const double whole = std::chrono::duration<double>(TSteady::now() - started).count();
  // With an empty range no byte was written, so the first-byte time is the whole time.
  std::fprintf(Info(), "first byte after %.3f s\nrange of %lld bytes after %.3f s\n", firstByte.value_or(whole),
               static_cast<long long>(length), whole);
  std::fflush(Info());
  PrintProgress(true);
  return ecDone;
}

int TClient::Run() {
  // Signals are taken by one thread of our own, so that the engine's threads never see them.
  sigset_t signals;
  // The mask is set before Open starts the engine, so every thread created later inherits it; only
  // the thread below takes the signals, through sigwait.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A reader of --out - that goes away is a failed write, said and ended like any other.
  signal(SIGPIPE, SIG_IGN);
  std::thread([this, signals] {
    int signal = 0;
    // The thread ends after the first signal; later SIGINT or SIGTERM stay blocked and pending.
    sigwait(&signals, &signal);
    FEvents.Interrupt();
  }).detach();

  // Listing reads the torrent file alone; no engine is started.
  if (FOptions.List) {
    ListFiles(ReadTorrent(FOptions.Source));
    return ecDone;
  }
  int code;
  try {
    Open();
    code = FOptions.Stream ? Stream() : Download();
  } catch (...) {
    // The engine is stopped before the exception goes on to main, which reports it with exit code
    // 1.
    Shutdown();
    throw;
  }
  // Download in the plain case and Stream already printed the done line; every other ending gets a
  // last line showing the state at exit.
  if (code != ecDone || FOptions.Seed || FOptions.Serve) PrintProgress(Complete());
  PrintSummary(code);
  Shutdown();
  // Ends the redrawn line so the shell's prompt starts on a line of its own.
  if (FLineDrawn) std::fputc('\n', stderr);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const TOptions options = ParseOptions(argc, argv);
    // Logging is set up before the client is built, so the engine's log covers the whole run.
    if (options.Verbose) {
      Common::Log().SetLevel(Common::TLogLevel::Debug);
      Common::Log().SetSink(std::make_shared<Common::TStdErrLogSink>());
    }
    TClient client(options);
    return client.Run();
  } catch (const EUsage& e) {
    std::fprintf(stderr, "zupget: %s\n", e.what());
    return ecBadInput;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zupget: %s\n", e.what());
    return ecBadInput;
  }
}
