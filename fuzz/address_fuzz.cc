// Address texts through resolution and back: whatever resolves prints in a form that resolves to
// the same endpoint, and the discovery target of any resolved endpoint is well-formed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ip.h"
#include "discovery/interfaces.h"
#include "discovery/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto ep = vk::ResolveUDPAddr(text);
  if (ep) {
    auto again = vk::ResolveUDPAddr(ep->String());
    if (!again) __builtin_trap();
    if (again->port != ep->port || again->ip.String() != ep->ip.String()) __builtin_trap();
    if (auto target = vk::DiscoverTargetFor(*ep)) {
      if (target->port != vk::kVkidPort) __builtin_trap();
    }
    (void)vk::LocalDiscoveryAddr({ep->ip, ep->zone, 1});
  }
  if (auto ip = vk::IPAddr::Parse(text)) {
    auto back = vk::IPAddr::Parse(ip->String());
    if (!back || back->String() != ip->String()) __builtin_trap();
  }
  vk::IPAddr raw = vk::IPAddr::FromBytes(data, size);
  (void)raw.String();
  (void)raw.IsGlobalUnicast();
  return 0;
}
