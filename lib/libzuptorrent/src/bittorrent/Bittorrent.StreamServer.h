#pragma once
// The files of transfers over HTTP, for any player: GET and HEAD with byte ranges and keep-alive. A range
// that is not present yet is required from its transfer (its pieces go first) and sent as its bytes arrive;
// a client that goes away before its range is complete takes the requirement back. While a response waits
// for missing bytes, the routes may hold the file's transfer running (the desktop resumes a paused download
// for it, as for its own player), until the response ends or its client goes away.
//
// One thread serves every connection through poll(): a waiting client costs no thread. The server is
// bounded: MaxConnections at once (more wait in the listen queue), a request's head of at most
// MaxRequestHead bytes, idle connections closed after IdleTimeout. What a path names is decided by routes
// (IStreamRoutes): the desktop's (/INFOHASH/INDEX/NAME over every transfer of an engine) or zupget's
// (/INDEX[/NAME] of one transfer). Paths only ever name a file of a transfer by its index, so nothing
// outside a download's folder can be reached and no folder is listed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Bittorrent.SeedingItem.h"
#include "Bittorrent.h"

namespace Bittorrent {

class EStreamServerException : public EBittorrentException {
public:
  using EBittorrentException::EBittorrentException;
};

// ---------------------------------------------------------------------------------------------------------
// The request

struct THttpRequest {
  std::string Method;                // as sent: "GET", "HEAD", ...
  std::vector<std::string> Segments;  // the path's segments, percent-decoded, without the query
  std::optional<std::string> Range;  // the Range header's value
  std::string Host;                  // the Host header's value
  bool KeepAlive = true;             // HTTP/1.1 without "Connection: close", or HTTP/1.0 with keep-alive
};

struct THttpParse {
  enum TStatus { Incomplete, Complete, Bad };
  TStatus Status = Incomplete;
  size_t Consumed = 0;  // the length of the request's head when complete
  int Code = 0;         // when bad: the status to answer (400, 414, 431, 501, 505)
  THttpRequest Request;
};

constexpr size_t MaxRequestHead = 8192;
constexpr size_t MaxHeaderLines = 64;

// Parses the request whose head starts AData. A head longer than MaxRequestHead, or with more than
// MaxHeaderLines lines, is bad (431); a path with "." or ".." segments, a NUL or a bad escape is bad (400);
// a body (Content-Length or Transfer-Encoding) is not taken (501).
THttpParse ParseHttpRequest(std::string_view AData);

struct TByteRange {
  int64_t First = 0;
  int64_t Last = 0;  // inclusive
  friend bool operator==(const TByteRange&, const TByteRange&) = default;
};

// The one range "bytes=A-B", "bytes=A-" or "bytes=-N" of a Range header against a file of ASize bytes:
// nullopt when there is none to take (no header, a malformed one or several ranges: the whole file is
// sent); a range whose First is not below ASize is unsatisfiable (416), reported as First = -1.
std::optional<TByteRange> ResolveRange(const std::optional<std::string>& AHeader, int64_t ASize);

// The media type by the name's extension; application/octet-stream for the others.
std::string ContentTypeOf(std::string_view AName);
// A file a player opens: audio or video by its extension.
bool IsPlayableName(std::string_view AName);
// Percent-encodes a path segment (everything but unreserved characters).
std::string EncodeSegment(std::string_view ASegment);

// ---------------------------------------------------------------------------------------------------------
// The routes

// Whatever keeps a file's transfer running while it is held; released by dropping it.
using TStreamHold = std::shared_ptr<void>;
// Makes the hold of the file AIndex of the transfer AInfoHash; none when there is nothing to hold.
using TStreamHoldFunc = std::function<TStreamHold(const Basic::TUniString& AInfoHash, int32_t AIndex)>;

// What a path names: a file of a transfer, a generated text (a playlist), or an error status.
struct TStreamTarget {
  int Status = 404;
  ISeedingItemPtr Item;     // the file, for 200
  int32_t Index = -1;       // the file's index in its transfer
  std::function<TStreamHold()> Hold;  // the file's hold, made when a response to it waits; may be empty
  std::string Name;         // the file's name, for its media type
  std::string Body;         // a generated text, when Item is none
  std::string ContentType;  // of the text
};

class IStreamRoutes {
public:
  virtual ~IStreamRoutes() = default;
  // ABase: "http://HOST:PORT" of the server, for the links a playlist holds.
  virtual TStreamTarget Resolve(const std::vector<std::string>& ASegments, const std::string& ABase) const = 0;
};

using IStreamRoutesPtr = std::shared_ptr<IStreamRoutes>;

// Every transfer of AEngine: /INFOHASH/INDEX/NAME (40 hexadecimal digits; NAME must be the file's name) and
// /INFOHASH.m3u (its playable files). AHold, when given, makes the holds of the files.
IStreamRoutesPtr EngineStreamRoutes(std::weak_ptr<IBittorrent> AEngine, TStreamHoldFunc AHold = nullptr);
// One transfer: /INDEX, /INDEX/NAME and /playlist.m3u.
IStreamRoutesPtr SeedingStreamRoutes(ISeedingPtr ASeeding);

// The link of a file as the engine's routes serve it, below ABase ("http://HOST:PORT").
std::string EngineStreamLink(const std::string& ABase, const Basic::TUniString& AInfoHash, int32_t AIndex,
                             const std::string& AName);
std::string EnginePlaylistLink(const std::string& ABase, const Basic::TUniString& AInfoHash);

// ---------------------------------------------------------------------------------------------------------
// The server

class IStreamServer {
public:
  virtual ~IStreamServer() = default;
  // "http://ADDRESS:PORT", the port the system gave when 0 was asked for.
  virtual std::string GetBase() const = 0;
  virtual uint16_t GetPort() const = 0;
  virtual size_t GetConnectionsCount() const = 0;
};

using IStreamServerPtr = std::shared_ptr<IStreamServer>;

class TStreamServer : public IStreamServer {
public:
  static constexpr size_t MaxConnections = 32;
  static constexpr std::chrono::seconds IdleTimeout{30};
  // A waiting range is asked of its transfer this far ahead of the position, and asked again this often
  // while nothing arrives (a piece whose requests timed out goes back to the head of the queue).
  static constexpr int64_t RequireWindow = 10485760;
  static constexpr std::chrono::milliseconds RequireAgainAfter{1000};
  // A request's head must be complete this long after its first byte.
  static constexpr std::chrono::seconds HeadTimeout{10};
  // How often a connection that waits for bytes looks again.
  static constexpr std::chrono::milliseconds WaitStep{20};
  // The most read from the disk for one connection at a time.
  static constexpr int64_t ReadSlice = 1048576;

  // Listens on AAddress (numeric) and APort (0: any free port); raises EStreamServerException when it
  // cannot. Serving starts at once and ends with the object.
  TStreamServer(IStreamRoutesPtr ARoutes, const std::string& AAddress, uint16_t APort);
  ~TStreamServer() override;
  TStreamServer(const TStreamServer&) = delete;
  TStreamServer& operator=(const TStreamServer&) = delete;

  std::string GetBase() const override { return FBase; }
  uint16_t GetPort() const override { return FPort; }
  size_t GetConnectionsCount() const override { return FConnections; }

private:
  IStreamRoutesPtr FRoutes;
  int FListener = -1;
  int FWake = -1;  // an eventfd that ends the loop
  uint16_t FPort = 0;
  std::string FBase;
  std::atomic<size_t> FConnections{0};
  std::thread FThread;

  void Run();
};

}  // namespace Bittorrent
