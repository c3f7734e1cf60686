#include "platform/sockaddr.h"

#include <net/if.h>

#include <charconv>

namespace vk {

uint32_t ZoneToIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  uint32_t idx = 0;
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), idx);
  if (ec == std::errc() && p == zone.data() + zone.size()) return idx;
  return if_nametoindex(zone.c_str());
}

}  // namespace vk
