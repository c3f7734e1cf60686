#include "discovery/protocol.h"

#include <algorithm>
#include <string>

namespace vk {

ReplyKind ClassifyResponse(std::span<const uint8_t> received) {
  if (received.size() <= REPLY_MIN_EXCLUSIVE) return ReplyKind::kIgnored;
  auto it = std::search(received.begin(), received.end(), REPLY_MARKER.begin(), REPLY_MARKER.end(),
                        [](uint8_t a, char b) { return a == uint8_t(b); });
  return it != received.end() ? ReplyKind::kCurrentDevice : ReplyKind::kOlderDevice;
}

std::optional<Endpoint> DiscoverTargetFor(const Endpoint& local) {
  auto lAddr = ResolveUDPAddr(local.String());
  if (!lAddr) return std::nullopt;
  if (lAddr->ip.Is4Form()) {
    return ResolveUDPAddr("255.255.255.255:" + std::to_string(VKID_PORT));
  }
  return ResolveUDPAddr("[" + std::string(DISCOVERY_GROUP) + "%" + lAddr->zone +
                        "]:" + std::to_string(VKID_PORT));
}

std::optional<Endpoint> GetDiscoverTarget(const UdpSocket& ServerConn) {
  auto local = ServerConn.LocalAddr();
  if (!local.ok()) return std::nullopt;
  return DiscoverTargetFor(local.value());
}

}  // namespace vk
