#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/ip.h"

namespace vk {

// Interface flag bits as the enumeration reports them.
inline constexpr uint32_t kFlagUp = 1;
inline constexpr uint32_t kFlagBroadcast = 2;
inline constexpr uint32_t kFlagLoopback = 4;
inline constexpr uint32_t kFlagPointToPoint = 8;
inline constexpr uint32_t kFlagMulticast = 16;
inline constexpr uint32_t kFlagRunning = 32;

// One address of an interface as the platform lists it: with a network prefix, plain with a zone
// of its own, or of a kind the discovery does not use.
struct ListedAddress {
  enum class Kind { kPrefixed, kPlain, kOther };
  Kind kind = Kind::kPrefixed;
  IPAddr ip;
  std::string zone;       // kPlain only
  int prefixLength = -1;  // kPrefixed: the network's prefix length; -1 when the system gave none
};

// One network interface as the platform reports it, with its addresses or the error that kept
// them from being read.
struct Interface {
  int index = 0;
  std::string name;
  uint32_t flags = 0;
  Result<std::vector<ListedAddress>> addrs = std::vector<ListedAddress>{};
};

// Lists the system's interfaces in the system's order, each with its addresses in the system's
// order (IPv4 before IPv6 as the kernel lists them); an error when no list can be had.
Result<std::vector<Interface>> ListInterfaces();

}  // namespace vk
