#include "Net.Stream.h"

namespace Net {

void IStream::WriteAll(std::span<const iovec> AParts, TTimeout ATimeout) {
  const TDeadline deadline(ATimeout);
  for (const iovec& part : AParts)
    if (part.iov_len > 0) WriteAll(part.iov_base, part.iov_len, deadline.Remaining());
}

}  // namespace Net
