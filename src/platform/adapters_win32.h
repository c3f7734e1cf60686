#pragma once

// The system's adapter list, read by the interface list (netif_win32.cc) and the zone lookups
// (sockaddr_win32.cc).

#include <winsock2.h>
// After winsock2.h, which it builds on.
#include <iphlpapi.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace vk {

// The adapter list of GetAdaptersAddresses in one owned block.
struct AdapterList {
  std::unique_ptr<uint8_t[]> block;
  const IP_ADAPTER_ADDRESSES* first = nullptr;
};

// Reads the adapter list with its unicast addresses and their prefixes; an error ("route ip+net:
// REASON") when the system gives none.
Result<AdapterList> QueryAdapters();

// The adapter's name as interfaces and zones show it: its friendly name, else its adapter name.
std::string AdapterName(const IP_ADAPTER_ADDRESSES& a);

}  // namespace vk
