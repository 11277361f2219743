/*
 * Keeps RC4's 256-entry permutation and its two indexes between calls: the constructor runs the
 * key schedule, and each Apply continues the key stream where the previous call stopped, so both
 * ends must process the bytes in the same order.
 */
#include "Bittorrent.RC4.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "Basic.Exceptions.h"

namespace Bittorrent {

TRC4::TRC4(std::span<const uint8_t> AKey) {
  ZT_ASSERT(!AKey.empty() && AKey.size() <= FState.size());
  std::iota(FState.begin(), FState.end(), 0u);
  uint32_t j = 0;
  for (size_t i = 0; i < FState.size(); ++i) {
    // The key repeats cyclically over all 256 positions; the mask keeps j in 0 to 255 because
    // state entries are 32-bit words.
    j = (j + FState[i] + AKey[i % AKey.size()]) & 0xff;
    std::swap(FState[i], FState[j]);
  }
}

void TRC4::Discard(size_t ACount) {
  std::array<uint8_t, 256> sink{};
  // Advances the stream by encrypting a scratch buffer in chunks of at most 256 bytes.
  for (size_t left = ACount; left > 0;) {
    const size_t count = std::min(left, sink.size());
    Apply(sink.data(), count);
    left -= count;
  }
}

void TRC4::Apply(uint8_t* AData, size_t ACount) { Apply(AData, AData, ACount); }

void TRC4::Apply(const uint8_t* AFrom, uint8_t* ATo, size_t ACount) {
  uint32_t i = FI, j = FJ;
  for (size_t n = 0; n < ACount; ++n) {
    i = (i + 1) & 0xff;
    const uint32_t si = FState[i];
    j = (j + si) & 0xff;
    const uint32_t sj = FState[j];
    FState[i] = sj;
    FState[j] = si;
    ATo[n] = AFrom[n] ^ static_cast<uint8_t>(FState[(si + sj) & 0xff]);
  }
  FI = i;
  FJ = j;
}

}  // namespace Bittorrent
