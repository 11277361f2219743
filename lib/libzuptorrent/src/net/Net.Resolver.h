#pragma once
// Host-name resolution (getaddrinfo) and the machine's own interface addresses (getifaddrs).

#include <optional>
#include <string>
#include <vector>

#include "Net.h"

namespace Net {

// Every address of AHost (a name or a numeric address) with APort, in the resolver's order, restricted to
// one IP version when AIPVersion is given. Blocks while the lookup runs. Raises EResolveError when the name
// has no address of the wanted kind.
std::vector<TSocketAddress> Resolve(const std::string& AHost, uint16_t APort,
                                    std::optional<TIPVersion> AIPVersion = std::nullopt);

// The first address that Resolve finds.
TSocketAddress ResolveOne(const std::string& AHost, uint16_t APort, std::optional<TIPVersion> AIPVersion = std::nullopt);

// The numeric addresses of all local interfaces that are up (loopback included), optionally of one IP version.
std::vector<std::string> LocalAddresses(std::optional<TIPVersion> AIPVersion = std::nullopt);
// Whether AHost (numeric, IPv6 without brackets) is among LocalAddresses().
bool IsLocalAddress(const std::string& AHost);

}  // namespace Net
