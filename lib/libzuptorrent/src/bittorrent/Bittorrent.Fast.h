#pragma once
// The Fast extension's piece sets: the allowed-fast set a peer's address earns (the same on both sides, so
// that a peer reconnecting from one address gets no new set), and the bounded lists a connection keeps of
// what the remote side allowed or suggested to us.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Basic.UniString.h"

namespace Bittorrent {

// How many pieces we allow a peer while we choke it.
inline constexpr int32_t AllowedFastCount = 10;

// The canonical allowed-fast set: ACount distinct piece indices of a torrent of APiecesCount pieces, from the
// SHA-1 chain over the peer's IPv4 address (its last byte cleared) and the info hash. Empty for an address
// that is not dotted IPv4 or a torrent of no piece; at most APiecesCount indices.
std::vector<int32_t> AllowedFastSet(const std::string& AIPv4, const Basic::TUniString& AInfoHash,
                                    int32_t APiecesCount, int32_t ACount);

// Piece indices in the order they came, without repeats, at most a fixed number (the oldest goes first):
// what a peer tells us by allowed-fast and suggest messages costs bounded memory, however many it sends.
class TPieceHints {
public:
  explicit TPieceHints(size_t AMax) : FMax(AMax) {}
  void Add(int32_t APiece);
  void Remove(int32_t APiece);
  bool Contains(int32_t APiece) const;
  const std::vector<int32_t>& List() const { return FPieces; }

private:
  size_t FMax;
  std::vector<int32_t> FPieces;
};

}  // namespace Bittorrent
