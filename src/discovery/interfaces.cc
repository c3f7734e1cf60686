#include "discovery/interfaces.h"

#include <string>

#include "common/console.h"
#include "discovery/protocol.h"

namespace vk {

bool CanDiscover(const InterfaceInfo& intf) {
  return (intf.flags & (kFlagUp | kFlagBroadcast | kFlagLoopback)) == (kFlagUp | kFlagBroadcast);
}

std::vector<InterfaceAddr> CollectDiscoveryInterfaceAddrs(
    const Result<std::vector<NetInterface>>& list, const Console& console) {
  std::vector<InterfaceAddr> ips;
  if (!list.ok()) {
    console.Println("Error:", list.error());
    return ips;
  }
  for (const NetInterface& ni : list.value()) {
    if (!ni.addrs.ok()) continue;
    const auto& addrs = ni.addrs.value();
    if (addrs.empty()) continue;
    if (!CanDiscover(ni.intf)) continue;
    for (const IntfAddress& a : addrs) {
      switch (a.kind) {
        case IntfAddress::Kind::kPrefixed:
          ips.push_back({a.ip, ni.intf.name, ni.intf.index});
          break;
        case IntfAddress::Kind::kPlain:
          ips.push_back({a.ip, a.zone, ni.intf.index});
          break;
        case IntfAddress::Kind::kOther:
          break;
      }
    }
  }
  return ips;
}

std::vector<InterfaceAddr> DiscoveryInterfaceAddrs(const Console& console) {
  return CollectDiscoveryInterfaceAddrs(ListNetInterfaces(), console);
}

std::optional<Endpoint> LocalDiscoveryAddr(const InterfaceAddr& intfaddr) {
  const IPAddr& ip = intfaddr.addr;
  const std::string port = std::to_string(kLocalDiscoveryPort);
  if (ip.IsLoopback()) return std::nullopt;
  if (ip.IsGlobalUnicast()) {
    if (ip.Is4Form()) return ResolveUDPAddr(ip.String() + ":" + port);
    return std::nullopt;
  }
  if (ip.IsLinkLocalUnicast()) {
    if (ip.Is4Form()) return ResolveUDPAddr(ip.String() + ":" + port);
    return Endpoint{ip, kLocalDiscoveryPort, intfaddr.zone};
  }
  return std::nullopt;
}

}  // namespace vk
