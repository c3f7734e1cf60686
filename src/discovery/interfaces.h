#pragma once

#include <optional>
#include <vector>

#include "common/console.h"
#include "common/ip.h"
#include "platform/netif.h"

namespace vk {

// One address of an interface as the search uses it: its IP with a zone (the interface name for
// prefixed addresses) and the interface's index.
struct SearchAddress {
  IPAddr addr;
  std::string zone;
  int interfaceIndex = 0;
};

// True when the interface is up, broadcast-capable and not the loopback.
bool CanDiscover(const Interface& intf);

// The records of every address of the discoverable interfaces in list, in list order; an error
// of the list itself prints "Error:" and its text on console, then the (empty) list is used.
std::vector<SearchAddress> CollectSearchAddresses(const Result<std::vector<Interface>>& list,
                                                  const Console& console);

// The records of every address of the system's discoverable interfaces. Never fails; its only
// output is the "Error:" line on console when the interfaces cannot be listed.
std::vector<SearchAddress> SearchAddresses(const Console& console);

// The local endpoint on port 22092 for one record, or absent when the address is not used
// (loopback, global IPv6, multicast, unspecified and the like). Prints nothing.
std::optional<Endpoint> LocalDiscoveryAddr(const SearchAddress& searchAddress);

}  // namespace vk
