#pragma once
// SHA-1 (FIPS 180-4) from the platform's crypto library: of a whole byte string at once, or of parts given
// in turn.

#include <cstddef>
#include <memory>

#include "Basic.UniString.h"

struct evp_md_ctx_st;

namespace Basic {

constexpr int32_t Sha1Size = 20;

TUniString Sha1(const void* AData, size_t ALength);
TUniString Sha1(const TUniString& AData);

// Digests parts in turn, e.g. a piece read in chunks, without assembling them. One object per digest.
class TSha1 {
public:
  TSha1();
  void Update(const void* AData, size_t ALength);
  // The digest of every part given so far.
  TUniString Final();

private:
  struct TContextFree {
    void operator()(evp_md_ctx_st* AContext) const;
  };
  std::unique_ptr<evp_md_ctx_st, TContextFree> FContext;
};

}  // namespace Basic
