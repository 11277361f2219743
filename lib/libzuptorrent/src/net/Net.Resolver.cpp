/*
 * Turns host names into socket addresses through getaddrinfo and lists this machine's interface
 * addresses through getifaddrs. Resolve handles numeric hosts itself through TSocketAddress. For
 * other hosts it asks the resolver and keeps each IPv4 or IPv6 address once, in the resolver's
 * order, with the caller's port set on it. ResolveOne takes the first of those addresses.
 * LocalAddresses collects the numeric hosts of interfaces that are up, and IsLocalAddress looks a
 * host string up in that list, querying the system again on every call.
 */
#include "Net.Resolver.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <memory>

namespace Net {

std::vector<TSocketAddress> Resolve(const std::string& AHost, uint16_t APort, std::optional<TIPVersion> AIPVersion) {
  if (AHost.empty()) throw EResolveError("Cannot resolve host \"\": the name is empty");
  // A bracketed IPv6 literal is numeric; getaddrinfo does not take the brackets.
  if (TSocketAddress::IsNumeric(AHost)) {
    const TSocketAddress address = TSocketAddress::FromNumeric(AHost, APort);
    // A numeric host is never looked up, so the family hint cannot filter it and the IP version is
    // checked here instead.
    if (AIPVersion && address.IPVersion() != *AIPVersion)
      throw EResolveError("Address \"" + AHost + "\" is not of the requested IP version");
    return {address};
  }
  addrinfo hints{};
  hints.ai_family = AIPVersion ? AddressFamily(*AIPVersion) : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(AHost.c_str(), nullptr, &hints, &list);
  // EAI_SYSTEM leaves the reason in errno, which also becomes the error code; other codes have
  // their own text and give code 0.
  if (rc != 0)
    throw EResolveError("Cannot resolve host \"" + AHost + "\": " + (rc == EAI_SYSTEM ? ErrorText(errno) : gai_strerror(rc)),
                        rc == EAI_SYSTEM ? errno : 0);
  // The list is freed on every way out of the function from here on, including the throws below.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  std::vector<TSocketAddress> result;
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    TSocketAddress address(entry->ai_addr, entry->ai_addrlen);
    // getaddrinfo ran without a service, so each address gets the port here, before the duplicate
    // check compares it with the addresses kept so far.
    address.SetPort(APort);
    if (std::find(result.begin(), result.end(), address) == result.end()) result.push_back(address);
  }
  // Entries of other families are skipped, so a name that has only those addresses also ends here.
  if (result.empty()) throw EResolveError("Host \"" + AHost + "\" has no usable address");
  return result;
}

TSocketAddress ResolveOne(const std::string& AHost, uint16_t APort, std::optional<TIPVersion> AIPVersion) {
  // Resolve raises rather than returning an empty list, so front() always has an element.
  return Resolve(AHost, APort, AIPVersion).front();
}

std::vector<std::string> LocalAddresses(std::optional<TIPVersion> AIPVersion) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw ESocketError("Cannot list the local addresses: " + ErrorText(errno), errno);
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  std::vector<std::string> result;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // The length comes from the family, because ifaddrs carries no address length.
    const TSocketAddress address(entry->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (AIPVersion && address.IPVersion() != *AIPVersion) continue;
    const std::string host = address.Host();
    // An address on several interfaces is listed once.
    if (std::find(result.begin(), result.end(), host) == result.end()) result.push_back(host);
  }
  return result;
}

bool IsLocalAddress(const std::string& AHost) {
  const std::vector<std::string> own = LocalAddresses();
  return std::find(own.begin(), own.end(), AHost) != own.end();
}

}  // namespace Net
