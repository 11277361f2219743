#pragma once
// The DHT unit: the DHT's error classes and the interfaces shared by its units.

#include <cstdint>
#include <memory>
#include <string>

#include "Basic.Exceptions.h"
#include "Basic.UniString.h"

namespace DHT {

class EDHTException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

class EInvalidCompactNodesFormat : public EDHTException {
public:
  using EDHTException::EDHTException;
};

// An error message received from a node.
class EErrorMessage : public EDHTException {
public:
  using EDHTException::EDHTException;
};

// A peer address as the DHT carries it (distinct from the peer-wire Bittorrent::IPeer).
class IPeer {
public:
  virtual ~IPeer() = default;
  virtual std::string GetHost() const = 0;
  virtual uint16_t GetPort() const = 0;
  // The 6-byte compact peer; empty when the host is not an IPv4 literal.
  virtual Basic::TUniString CompactPeer() const = 0;
};
using IPeerPtr = std::shared_ptr<IPeer>;

}  // namespace DHT
