// The message cutter on a byte stream from a stranger: every input ends in messages or one of our
// exceptions, each message consumes exactly the bytes it encodes to, and decoding an extension payload never
// fails other than with our exceptions.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Bittorrent.Messages.h"

using namespace Bittorrent;
using Basic::TUniString;

namespace {

void Check(bool ACondition) {
  if (!ACondition) std::abort();
}

void Exercise(const IMessagePtr& AMessage) {
  auto extension = std::dynamic_pointer_cast<IExtensionMessage>(AMessage);
  if (!extension) return;
  try {
    if (IExtensionPtr decoded = extension->GetExtension()) decoded->Encode();
  } catch (const Basic::Exception&) {
  }
}

}  // namespace

// The first byte chooses whether the stream starts with a handshake; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  const bool handshake = AData[0] & 1;
  const TUniString input(std::string_view(reinterpret_cast<const char*>(AData + 1), ASize - 1));
  TMemoryIOHandler io(input);
  try {
    for (bool first = true; !io.AtEnd(); first = false) {
      const size_t start = io.Position();
      IMessagePtr message = TFixedMessage::ParseMessage(io, handshake && first);
      Check(message != nullptr);
      const TUniString encoded = message->Encode();
      // A keep-alive is the one message whose booked size differs from its wire size.
      if (!std::dynamic_pointer_cast<IKeepAliveMessage>(message) && !std::dynamic_pointer_cast<IHandshakeMessage>(message))
        Check(message->GetMessageSize() + 4 == static_cast<uint32_t>(encoded.Len()));
      Check(encoded == input.Copy(static_cast<int32_t>(start), static_cast<int32_t>(io.Position() - start)));
      Exercise(message);
    }
  } catch (const Basic::Exception&) {
  }
  return 0;
}
