/*
 * Picks the local address a probe should start from by matching a datagram's destination against
 * the addresses of this host.
 */
#include "discovery/listener.h"

#include <algorithm>

#include "platform/netif.h"

namespace vk {

std::vector<IPAddr> HostAddresses() {
  std::vector<IPAddr> out;
  auto list = ListInterfaces();
  if (!list.ok()) return out;
  for (const auto& intf : list.value()) {
    if (!intf.addrs.ok()) continue;
    for (const auto& a : intf.addrs.value()) out.push_back(a.ip);
  }
  return out;
}

Endpoint ProbeLocalAddr(const ControlMessage& cm, const std::vector<IPAddr>& hostAddrs) {
  Endpoint ep;
  if (cm.dst.absent()) return ep;
  bool local = std::any_of(hostAddrs.begin(), hostAddrs.end(),
                           [&](const IPAddr& h) { return SameIP(h, cm.dst); });
  if (local && !cm.dst.IsMulticast() && !cm.dst.IsUnspecified()) ep.ip = cm.dst;
  return ep;
}

}  // namespace vk
