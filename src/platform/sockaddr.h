#pragma once

#include <cstdint>
#include <string>

namespace vk {

// The interface index an IPv6 zone names: a decimal number, or an interface's name as the
// interface list reports it (on Windows also the adapter's own name); 0 for an empty zone and
// when nothing matches.
uint32_t ZoneToIndex(const std::string& zone);

}  // namespace vk
