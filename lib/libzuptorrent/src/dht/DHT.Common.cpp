/*
 * Each call returns a fresh comparer that wraps TNodeID::CompareTo and captures nothing.
 */
#include "DHT.Common.h"

namespace DHT {

TNodeIDComparer NodeIDComparer() {
  return [](const TNodeID& A, const TNodeID& B) { return A.CompareTo(B); };
}

}  // namespace DHT
