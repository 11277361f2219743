#pragma once
// A BitTorrent magnet link: the info hash in hexadecimal, an optional display name and any number of
// trackers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Basic.UniString.h"
#include "Bittorrent.MetaFile.h"

namespace Bittorrent {

class IMagnetLink {
public:
  virtual ~IMagnetLink() = default;
  // The 20-byte info hash; empty for a link without "xt".
  virtual const Basic::TUniString& InfoHash() const = 0;
  // The decoded "dn" parameter (UTF-8), empty when absent.
  virtual const std::string& DisplayName() const = 0;
  // Percent-decoded tracker URLs in link order, without duplicates.
  virtual const std::vector<std::string>& Trackers() const = 0;
  virtual int32_t TrackersCount() const = 0;
};

using IMagnetLinkPtr = std::shared_ptr<IMagnetLink>;

class TMagnetLink : public IMagnetLink {
public:
  // Parses a link that IsValidURL accepted; a wrong structure is an assertion.
  explicit TMagnetLink(const std::string& AURL);

  // Whether the whole text, ignoring letter case, is "magnet:?xt=urn:btih:" with 40 hexadecimal digits,
  // then at most one "&dn=" and then any number of "&tr=" parameters, with nothing else.
  static bool IsValidURL(const std::string& AURL);

  const Basic::TUniString& InfoHash() const override { return FInfoHash; }
  const std::string& DisplayName() const override { return FDisplayName; }
  const std::vector<std::string>& Trackers() const override { return FTrackers.Items(); }
  int32_t TrackersCount() const override { return static_cast<int32_t>(FTrackers.Items().size()); }

private:
  Basic::TUniString FInfoHash;
  TUniqueList FTrackers;
  std::string FDisplayName;

  void ReadParameter(const std::string& AKey, const std::string& AValue);
};

}  // namespace Bittorrent
