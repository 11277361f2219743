#pragma once
// SHA-1 (FIPS 180-4) of a byte string, from the platform's crypto library.

#include "Basic.UniString.h"

namespace Basic {

constexpr int32_t Sha1Size = 20;

TUniString Sha1(const TUniString& AData);

}  // namespace Basic
