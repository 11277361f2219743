/*
 * Computes the allowed-fast set by hashing the peer's /24 address with the info hash over and
 * over, and keeps a bounded list of piece hints that drops its oldest entry when full.
 */
#include "Bittorrent.Fast.h"

#include <arpa/inet.h>

#include <algorithm>

#include "Basic.Sha1.h"

namespace Bittorrent {

std::vector<int32_t> AllowedFastSet(const std::string& AIPv4, const Basic::TUniString& AInfoHash,
                                    int32_t APiecesCount, int32_t ACount) {
  std::vector<int32_t> set;
  in_addr address{};
  if (APiecesCount <= 0 || inet_pton(AF_INET, AIPv4.c_str(), &address) != 1) return set;
  // Peers behind one /24 share a set: the network byte order's last byte is cleared.
  auto* bytes = reinterpret_cast<uint8_t*>(&address.s_addr);
  bytes[3] = 0;
  Basic::TUniString x;
  for (int i = 0; i < 4; ++i) x += bytes[i];
  x += AInfoHash;
  const size_t count = static_cast<size_t>(std::min(ACount, APiecesCount));
  // Each SHA-1 digest gives five 4-byte big-endian words, each taken modulo the piece count;
  // repeats are skipped, and the digest is hashed again until the capped count of distinct indices
  // exists, which the cap makes reachable.
  while (set.size() < count) {
    x = Basic::Sha1(x);
    for (int32_t i = 0; i < 5 && set.size() < count; ++i) {
      const uint8_t* y = x.Data(i * 4);
      const uint32_t value = uint32_t{y[0]} << 24 | uint32_t{y[1]} << 16 | uint32_t{y[2]} << 8 | y[3];
      const auto index = static_cast<int32_t>(value % static_cast<uint32_t>(APiecesCount));
      if (std::find(set.begin(), set.end(), index) == set.end()) set.push_back(index);
    }
  }
  return set;
}

void TPieceHints::Add(int32_t APiece) {
  if (Contains(APiece)) return;
  // At FMax entries the front, the oldest, is erased before the new piece is appended.
  if (FPieces.size() >= FMax) FPieces.erase(FPieces.begin());
  FPieces.push_back(APiece);
}

void TPieceHints::Remove(int32_t APiece) { std::erase(FPieces, APiece); }

bool TPieceHints::Contains(int32_t APiece) const {
  return std::find(FPieces.begin(), FPieces.end(), APiece) != FPieces.end();
}

}  // namespace Bittorrent
