#include "discovery/protocol.h"

#include <algorithm>
#include <string>

namespace vk {

ReplyKind ClassifyResponse(std::span<const uint8_t> received) {
  if (received.size() <= kReplyMinExclusive) return ReplyKind::kIgnored;
  // The marker may start at any offset, and zero bytes don't end the search.
  auto it = std::search(received.begin(), received.end(), kReplyMarker.begin(), kReplyMarker.end(),
                        [](uint8_t a, char b) { return a == uint8_t(b); });
  return it != received.end() ? ReplyKind::kCurrentDevice : ReplyKind::kOlderDevice;
}

std::optional<Endpoint> DiscoverTargetFor(const Endpoint& local) {
  auto lAddr = ResolveUDPAddr(local.String());
  if (!lAddr) return std::nullopt;
  if (lAddr->ip.Is4Form()) {
    return ResolveUDPAddr("255.255.255.255:" + std::to_string(kVkidPort));
  }
  // An empty zone leaves a bare "%" before the bracket; it still resolves, to [ff02::564b]:22091.
  return ResolveUDPAddr("[" + std::string(kDiscoveryGroup) + "%" + lAddr->zone +
                        "]:" + std::to_string(kVkidPort));
}

}  // namespace vk
