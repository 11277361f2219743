// Bencoding from strangers: parsing never fails other than with our exceptions, and encoding a parsed
// tree gives the input back unless the input wrote string lengths with leading zeros (then it is shorter),
// and encoding is a fixed point.

#include <cstdint>
#include <cstdlib>

#include "Basic.Bencoding.h"

using namespace Basic;

namespace {

void Check(bool ACondition) {
  if (!ACondition) std::abort();
}

IBencodedBasePtr TryParse(const TUniString& AData, bool ANeedSort) {
  try {
    return BencodeParse(AData, ANeedSort);
  } catch (const EBencodeException&) {
    return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const TUniString input(std::string_view(reinterpret_cast<const char*>(AData), ASize));
  const auto root = TryParse(input, false);
  if (!root) return 0;

  const TUniString encoded = root->Encode();
  Check(encoded.Len() <= input.Len());
  if (encoded.Len() == input.Len()) Check(encoded == input);

  const auto again = BencodeParse(encoded);
  Check(again && again->Encode() == encoded);
  Check(again->GetHashCode() == root->GetHashCode());

  // A sorted reading of the same bytes holds the same values in another order. (List sorting compares
  // raw values over the shorter length only, which is no strict order, so sorting twice may reorder.)
  const auto sorted = BencodeParse(input, true);
  Check(sorted->GetHashCode() == root->GetHashCode());
  const TUniString sortedEncoded = sorted->Encode();
  Check(sortedEncoded.Len() == encoded.Len());
  Check(BencodeParse(sortedEncoded)->GetHashCode() == root->GetHashCode());

  // The first value alone, as the metainfo reads it.
  int32_t firstEnd = -1;
  BencodeParse(input, false, [&firstEnd](int32_t APosition, const IBencodedValuePtr&) {
    firstEnd = APosition;
    return false;
  });
  Check(firstEnd > 0 && firstEnd <= input.Len());
  return 0;
}
