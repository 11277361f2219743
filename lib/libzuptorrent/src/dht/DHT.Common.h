#pragma once
// The ordering of DHT identifiers used by every list sorted by identifier or distance.

#include <functional>

#include "DHT.NodeID.h"

namespace DHT {

using TNodeIDComparer = std::function<int(const TNodeID&, const TNodeID&)>;

// -1 when A < B, 1 when A > B, else 0: ascending numeric order.
TNodeIDComparer NodeIDComparer();

}  // namespace DHT
