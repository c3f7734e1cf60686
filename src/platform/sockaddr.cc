#include "platform/sockaddr.h"

#include <charconv>
#include <cstring>

namespace vk {

uint32_t ZoneToIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  uint32_t idx = 0;
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), idx);
  if (ec == std::errc() && p == zone.data() + zone.size()) return idx;
  return InterfaceIndexByName(zone);
}

bool ToSockaddr(const Endpoint& ep, bool ipv6, sockaddr_storage& ss, size_t& len) {
  std::memset(&ss, 0, sizeof ss);
  if (!ipv6) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(ep.port));
    if (!ep.ip.absent()) {
      auto v4 = ep.ip.To4();
      std::memcpy(&sa->sin_addr, v4.data(), 4);
    }
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(static_cast<uint16_t>(ep.port));
  if (ep.ip.size() == 16) std::memcpy(&sa->sin6_addr, ep.ip.data(), 16);
  len = sizeof(sockaddr_in6);
  if (ep.zone.empty()) return true;
  sa->sin6_scope_id = ZoneToIndex(ep.zone);
  return sa->sin6_scope_id != 0;
}

void FromSockaddr(const sockaddr_storage& ss, Endpoint& ep, uint32_t& cachedIndex,
                  std::string& cachedName) {
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ep.ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
    ep.port = ntohs(sa->sin_port);
    ep.zone.clear();
  } else if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    ep.ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
    ep.port = ntohs(sa->sin6_port);
    if (sa->sin6_scope_id != cachedIndex) {
      cachedIndex = sa->sin6_scope_id;
      cachedName = IndexToZone(cachedIndex);
    }
    ep.zone = cachedName;
  } else {
    ep = Endpoint();
  }
}

Endpoint FromSockaddr(const sockaddr_storage& ss) {
  Endpoint ep;
  uint32_t index = 0;
  std::string name;
  FromSockaddr(ss, ep, index, name);
  return ep;
}

}  // namespace vk
