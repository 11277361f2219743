#include "Common.TimeUtils.h"

namespace Common {

namespace {

template <typename TUnit>
int64_t WholeUnitsBetween(TTimePoint ANow, TTimePoint AThen) {
  const auto span = ANow > AThen ? ANow - AThen : AThen - ANow;
  return std::chrono::duration_cast<TUnit>(span).count();
}

}  // namespace

TTimePoint Now() { return TClock::now(); }

int64_t MilliSecondsBetween(TTimePoint ANow, TTimePoint AThen) {
  return WholeUnitsBetween<std::chrono::milliseconds>(ANow, AThen);
}

int64_t SecondsBetween(TTimePoint ANow, TTimePoint AThen) {
  return WholeUnitsBetween<std::chrono::seconds>(ANow, AThen);
}

int64_t MinutesBetween(TTimePoint ANow, TTimePoint AThen) {
  return WholeUnitsBetween<std::chrono::minutes>(ANow, AThen);
}

}  // namespace Common
