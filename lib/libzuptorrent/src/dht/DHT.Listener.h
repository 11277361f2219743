#pragma once
// TDHTListener: the DHT's UDP socket, bound to the DHT port, with its own receiving thread.

#include "UDP.Server.h"

namespace DHT {

class TDHTListener : public UDP::TUDPListener {
public:
  using UDP::TUDPListener::TUDPListener;
};

}  // namespace DHT
