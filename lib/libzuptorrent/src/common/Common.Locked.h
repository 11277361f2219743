#pragma once
// The bodies of locked getters and setters: a field read, or written, under the lock that guards it.
//
//   uint16_t TServer::GetDefaultPort() const { return Common::LockedRead(FLock, FDefaultPort); }

#include <mutex>
#include <type_traits>
#include <utility>

namespace Common {

template <typename TMutex, typename T>
T LockedRead(TMutex& ALock, const T& AField) {
  std::lock_guard lock(ALock);
  return AField;
}

template <typename TMutex, typename T>
void LockedWrite(TMutex& ALock, T& AField, std::type_identity_t<T> AValue) {
  std::lock_guard lock(ALock);
  AField = std::move(AValue);
}

}  // namespace Common
