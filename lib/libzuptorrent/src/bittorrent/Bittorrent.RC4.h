#pragma once
// TRC4: the RC4 stream cipher, for the encrypted peer stream. Kept here rather than taken from OpenSSL: OpenSSL 3
// offers RC4 only through its legacy provider, and loading that provider would change the algorithms every TLS
// connection of the process may choose.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Bittorrent {

class TRC4 {
public:
  // AKey: 1 to 256 bytes.
  explicit TRC4(std::span<const uint8_t> AKey);
  // Skips ACount bytes of the key stream.
  void Discard(size_t ACount);
  // XORs the next ACount bytes of the key stream into AData: encrypts or decrypts in place.
  void Apply(uint8_t* AData, size_t ACount);
  // The same from AFrom into ATo (which may be AFrom).
  void Apply(const uint8_t* AFrom, uint8_t* ATo, size_t ACount);

private:
  // Words rather than bytes: the loop then needs no byte loads and stores, about 1.4 times faster.
  std::array<uint32_t, 256> FState{};
  uint32_t FI = 0, FJ = 0;
};

}  // namespace Bittorrent
