/*
 * Lists the addresses a device search can start from and turns each into the local endpoint for
 * it. Whole interfaces are filtered by flags first; single addresses are judged later by scope, so
 * a collected record can still yield no endpoint.
 */
#include "discovery/interfaces.h"

#include <string>

#include "common/console.h"
#include "discovery/protocol.h"

namespace vk {

bool CanDiscover(const Interface& intf) {
  // Comparing the masked bits for equality checks two set bits and one clear bit at once;
  // multicast or running flags don't affect the result.
  return (intf.flags & (kFlagUp | kFlagBroadcast | kFlagLoopback)) == (kFlagUp | kFlagBroadcast);
}

std::vector<SearchAddress> CollectSearchAddresses(const Result<std::vector<Interface>>& list,
                                                  const Console& console) {
  std::vector<SearchAddress> ips;
  if (!list.ok()) {
    console.Println("Error:", list.error());
    return ips;
  }
  for (const Interface& intf : list.value()) {
    if (!intf.addrs.ok()) continue;
    const auto& addrs = intf.addrs.value();
    if (addrs.empty()) continue;
    if (!CanDiscover(intf)) continue;
    for (const ListedAddress& a : addrs) {
      switch (a.kind) {
        case ListedAddress::Kind::kPrefixed:
          ips.push_back({a.ip, intf.name, intf.index});
          break;
        case ListedAddress::Kind::kPlain:
          ips.push_back({a.ip, a.zone, intf.index});
          break;
        case ListedAddress::Kind::kOther:
          break;
      }
    }
  }
  return ips;
}

std::vector<SearchAddress> SearchAddresses(const Console& console) {
  return CollectSearchAddresses(ListInterfaces(), console);
}

std::optional<Endpoint> LocalDiscoveryAddr(const SearchAddress& searchAddress) {
  const IPAddr& ip = searchAddress.addr;
  const std::string port = std::to_string(kLocalDiscoveryPort);
  if (ip.IsLoopback()) return std::nullopt;
  if (ip.IsGlobalUnicast()) {
    if (ip.Is4Form()) return ResolveUDPAddr(ip.String() + ":" + port);
    return std::nullopt;
  }
  if (ip.IsLinkLocalUnicast()) {
    if (ip.Is4Form()) return ResolveUDPAddr(ip.String() + ":" + port);
    // Link-local IPv6 is ambiguous without its interface, so the zone goes into the endpoint; the
    // IPv4 branches drop it.
    return Endpoint{ip, kLocalDiscoveryPort, searchAddress.zone};
  }
  return std::nullopt;
}

}  // namespace vk
