#pragma once
// A BitTorrent magnet link (BEP 9, with BEP 53's file selection): the info hash, and what the link may add
// to it: a display name, trackers, web seeds, peers to dial, the size of the data and the files to fetch.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Basic.UniString.h"
#include "Bittorrent.MetaFile.h"

namespace Bittorrent {

// A peer that a link names ("x.pe"): a host name or address and a port.
struct TMagnetPeer {
  std::string Host;
  uint16_t Port = 0;
  friend bool operator==(const TMagnetPeer&, const TMagnetPeer&) = default;
};

// Indices of the torrent's files, from first to last, both included ("so").
using TFileRange = std::pair<int32_t, int32_t>;

class IMagnetLink {
public:
  virtual ~IMagnetLink() = default;
  // The 20-byte info hash.
  virtual const Basic::TUniString& InfoHash() const = 0;
  // The decoded "dn" parameter (UTF-8), empty when absent.
  virtual const std::string& DisplayName() const = 0;
  // Percent-decoded tracker URLs in link order, without duplicates.
  virtual const std::vector<std::string>& Trackers() const = 0;
  virtual int32_t TrackersCount() const = 0;
  // Percent-decoded web seed URLs ("ws") in link order, without duplicates.
  virtual const std::vector<std::string>& WebSeeds() const = 0;
  // Peers to dial at once ("x.pe"), without duplicates.
  virtual const std::vector<TMagnetPeer>& Peers() const = 0;
  // The size of the torrent's data in bytes ("xl"); -1 when the link does not say.
  virtual int64_t ExactLength() const = 0;
  // The only files to fetch ("so"), as ranges of file indices in link order; empty: every file.
  virtual const std::vector<TFileRange>& SelectedFiles() const = 0;
};

using IMagnetLinkPtr = std::shared_ptr<IMagnetLink>;

// Whether the file at AIndex is among ARanges; every file is when ARanges is empty.
bool FileSelected(const std::vector<TFileRange>& ARanges, int32_t AIndex);

class TMagnetLink : public IMagnetLink {
public:
  // At most this many "so" ranges, peers, trackers and web seeds are kept; the rest are ignored.
  static constexpr size_t MaxListed = 200;

  // Parses a link, its parameters in any order and letter case of their keys, with blanks around it
  // ignored. A link that is not a BitTorrent magnet link (not "magnet:?", no "xt" with "urn:btih:" and 40
  // hexadecimal or 32 base32 digits, or two different such hashes) is an assertion. "urn:btmh:" (the v2 hash
  // of a hybrid torrent) and keys it does not know are ignored; so are values of known keys that do not
  // parse (an "xl" that is no number, an "x.pe" without a port, an "so" that is no list of indices).
  explicit TMagnetLink(const std::string& AURL);

  // Whether TMagnetLink accepts the text.
  static bool IsValidURL(const std::string& AURL);

  const Basic::TUniString& InfoHash() const override { return FInfoHash; }
  const std::string& DisplayName() const override { return FDisplayName; }
  const std::vector<std::string>& Trackers() const override { return FTrackers.Items(); }
  int32_t TrackersCount() const override { return static_cast<int32_t>(FTrackers.Items().size()); }
  const std::vector<std::string>& WebSeeds() const override { return FWebSeeds.Items(); }
  const std::vector<TMagnetPeer>& Peers() const override { return FPeers; }
  int64_t ExactLength() const override { return FExactLength; }
  const std::vector<TFileRange>& SelectedFiles() const override { return FSelectedFiles; }

private:
  Basic::TUniString FInfoHash;
  TUniqueList FTrackers;
  TUniqueList FWebSeeds;
  std::vector<TMagnetPeer> FPeers;
  std::string FDisplayName;
  int64_t FExactLength = -1;
  std::vector<TFileRange> FSelectedFiles;

  void ReadParameter(const std::string& AKey, const std::string& AValue);
  void ReadTopic(const std::string& AValue);
  void ReadPeer(const std::string& AValue);
  void ReadSelection(const std::string& AValue);
};

}  // namespace Bittorrent
