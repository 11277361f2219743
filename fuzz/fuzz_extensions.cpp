// Extension payloads from strangers: decoding and every getter fail only with our exceptions, and what
// decodes encodes to a payload that decodes again to the same values.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Bittorrent.Extensions.h"

using namespace Bittorrent;
using Basic::TUniString;

namespace {

// Aborts the process, which the fuzzer reports as a crash, whenever a checked property does not
// hold.
void Check(bool ACondition) {
  if (!ACondition) std::abort();
}

// Runs one comparison; a Basic::Exception from a getter skips that comparison instead of failing
// the run.
template <typename TGetter>
void Try(TGetter AGetter) {
  try {
    AGetter();
  } catch (const Basic::Exception&) {
  }
}

// Compares by the runtime type of A: B must decode to the same interface, and payloads of any
// other type are not compared.
void CheckSame(const IExtensionPtr& A, const IExtensionPtr& B) {
  if (auto a = std::dynamic_pointer_cast<IExtensionHandshake>(A)) {
    auto b = std::dynamic_pointer_cast<IExtensionHandshake>(B);
    Check(b && a->GetSupports() == b->GetSupports());
    // These getters may throw, so each comparison is wrapped in Try, while GetSupports is compared
    // outright.
    Try([&] { Check(a->GetPort() == b->GetPort()); });
    Try([&] { Check(a->GetMetadataSize() == b->GetMetadataSize()); });
    Try([&] { Check(a->GetClientVersion() == b->GetClientVersion()); });
  } else if (auto a = std::dynamic_pointer_cast<IExtensionMetadata>(A)) {
    auto b = std::dynamic_pointer_cast<IExtensionMetadata>(B);
    Check(b && a->GetMessageType() == b->GetMessageType() && a->GetPiece() == b->GetPiece() &&
          a->GetTotalSize() == b->GetTotalSize() && a->GetPieceData() == b->GetPieceData());
  } else if (auto a = std::dynamic_pointer_cast<IExtensionComment>(A)) {
    auto b = std::dynamic_pointer_cast<IExtensionComment>(B);
    Check(b && a->GetMessageType() == b->GetMessageType() && a->GetNum() == b->GetNum() &&
          a->GetFilter() == b->GetFilter() && a->GetComments().size() == b->GetComments().size());
    // Sizes were already checked equal above, so indexing B by A's positions stays in range.
    for (size_t i = 0; i < a->GetComments().size(); ++i) {
      const auto& x = a->GetComments()[i];
      const auto& y = b->GetComments()[i];
      Check(x->GetOwner() == y->GetOwner() && x->GetText() == y->GetText() && x->GetLike() == y->GetLike() &&
            x->GetTimeStamp() == y->GetTimeStamp());
    }
  }
}

}  // namespace

// The first byte is the extended message identifier (0 handshake, 1 ut_metadata, 2 ut_comment); the rest
// is the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  // The remainder ranges 0 to 3, so 3 (for example from byte 7) feeds the decoder an identifier
  // outside the three named ones.
  const uint8_t id = AData[0] % 4;
  const TUniString payload(std::string_view(reinterpret_cast<const char*>(AData + 1), ASize - 1));
  IExtensionPtr decoded;
  try {
    decoded = TExtension::Decode(id, payload);
  } catch (const Basic::Exception&) {
    return 0;
  }
  // Decode may return null without throwing, which leaves nothing to check.
  if (!decoded) return 0;
  Check(decoded->GetSize() == decoded->Encode().Len());
  // Not wrapped in try: an exception while decoding our own encoding escapes and counts as a
  // crash.
  CheckSame(decoded, TExtension::Decode(id, decoded->Encode()));
  return 0;
}
