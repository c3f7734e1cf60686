#include "discovery/interfaces.h"

#include <string>

#include "common/console.h"
#include "discovery/protocol.h"

namespace vk {

bool canDiscover(const myIntf& intf) {
  return (intf.Flags & (FLAG_UP | FLAG_BROADCAST | FLAG_LOOPBACK)) == (FLAG_UP | FLAG_BROADCAST);
}

std::vector<interfaceAddr> CollectDiscvInterfaceIPs(const Result<std::vector<NetInterface>>& list,
                                                    const Console& console) {
  std::vector<interfaceAddr> ips;
  if (!list.ok()) {
    console.Println("Error:", list.error());
    return ips;
  }
  for (const NetInterface& ni : list.value()) {
    if (!ni.addrs.ok()) continue;
    const auto& addrs = ni.addrs.value();
    if (addrs.empty()) continue;
    if (!canDiscover(ni.intf)) continue;
    for (const IntfAddress& a : addrs) {
      switch (a.kind) {
        case IntfAddress::Kind::kPrefixed:
          ips.push_back({a.ip, ni.intf.Name, ni.intf.Index});
          break;
        case IntfAddress::Kind::kPlain:
          ips.push_back({a.ip, a.zone, ni.intf.Index});
          break;
        case IntfAddress::Kind::kOther:
          break;
      }
    }
  }
  return ips;
}

std::vector<interfaceAddr> GetAllDiscvInterfaceIPs(const Console& console) {
  return CollectDiscvInterfaceIPs(ListNetInterfaces(), console);
}

std::optional<Endpoint> GetLocalDiscvAddr(const interfaceAddr& intfaddr) {
  const IPAddr& ip = intfaddr.addr;
  const std::string port = std::to_string(LOCAL_DISCOVERY_PORT);
  if (ip.IsLoopback()) return std::nullopt;
  if (ip.IsGlobalUnicast()) {
    if (ip.Is4Form()) return ResolveUDPAddr(ip.String() + ":" + port);
    return std::nullopt;
  }
  if (ip.IsLinkLocalUnicast()) {
    if (ip.Is4Form()) return ResolveUDPAddr(ip.String() + ":" + port);
    return Endpoint{ip, LOCAL_DISCOVERY_PORT, intfaddr.zone};
  }
  return std::nullopt;
}

}  // namespace vk
