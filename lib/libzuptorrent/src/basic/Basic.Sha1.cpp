/*
 * Computes SHA-1 through the crypto library's EVP calls, either in one call or with a context made
 * at construction, fed by Update and read by Final. Each library failure becomes an assertion
 * failure.
 */
#include "Basic.Sha1.h"

#include <openssl/evp.h>

namespace Basic {

TUniString Sha1(const void* AData, size_t ALength) {
  // Create makes 20 zeroed bytes, so MutableData returns a real buffer for the digest.
  TUniString digest = TUniString::Create(Sha1Size);
  ZT_ASSERT(EVP_Digest(AData, ALength, digest.MutableData(), nullptr, EVP_sha1(), nullptr) == 1);
  return digest;
}

TUniString Sha1(const TUniString& AData) { return Sha1(AData.Data(), static_cast<size_t>(AData.Len())); }

void TSha1::TContextFree::operator()(evp_md_ctx_st* AContext) const { EVP_MD_CTX_free(AContext); }

TSha1::TSha1() : FContext(EVP_MD_CTX_new()) {
  ZT_ASSERT(FContext && EVP_DigestInit_ex(FContext.get(), EVP_sha1(), nullptr) == 1);
}

void TSha1::Update(const void* AData, size_t ALength) {
  ZT_ASSERT(EVP_DigestUpdate(FContext.get(), AData, ALength) == 1);
}

TUniString TSha1::Final() {
  TUniString digest = TUniString::Create(Sha1Size);
  ZT_ASSERT(EVP_DigestFinal_ex(FContext.get(), digest.MutableData(), nullptr) == 1);
  return digest;
}

}  // namespace Basic
