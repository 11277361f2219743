#include "Basic.Sha1.h"

#include <openssl/evp.h>

namespace Basic {

TUniString Sha1(const TUniString& AData) {
  TUniString digest = TUniString::Create(Sha1Size);
  ZT_ASSERT(EVP_Digest(AData.Data(), static_cast<size_t>(AData.Len()), digest.MutableData(), nullptr, EVP_sha1(),
                       nullptr) == 1);
  return digest;
}

}  // namespace Basic
