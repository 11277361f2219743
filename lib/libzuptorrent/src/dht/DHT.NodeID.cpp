#include "DHT.NodeID.h"

#include "Basic.Sha1.h"


namespace DHT {

namespace {

// A length drawn uniformly from 500 to 999 with the general generator: two random bytes, rejecting the
// top of their range that would bias the remainder.
int32_t RandomSeedLength() {
  constexpr uint32_t span = 500;
  constexpr uint32_t limit = 65536 - 65536 % span;
  for (;;) {
    const uint32_t draw = Basic::TUniString::FromRandom(2).AsWord();
    if (draw < limit) return static_cast<int32_t>(500 + draw % span);
  }
}

}  // namespace

TNodeID TNodeID::New() {
  const Basic::TUniString seed = Basic::TUniString::FromRandom(RandomSeedLength());
  return TNodeID(Basic::Sha1(seed));
}

Basic::TUniString TNodeID::AsUniString() const {
  const Basic::TUniString bytes(FValue.ToBytes());
  if (bytes.Len() >= ByteSize) return bytes;
  return Basic::TUniString::Create(ByteSize - bytes.Len()) + bytes;
}

}  // namespace DHT
