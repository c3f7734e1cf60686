#include "platform/sockaddr.h"

#include <chrono>
#include <map>

#include "platform/adapters_win32.h"

namespace vk {

uint32_t InterfaceIndexByName(const std::string& name) {
  auto list = QueryAdapters();
  if (!list.ok()) return 0;
  for (const IP_ADAPTER_ADDRESSES* a = list.value().first; a != nullptr; a = a->Next) {
    bool named = AdapterName(*a) == name || (a->AdapterName != nullptr && name == a->AdapterName);
    if (!named) continue;
    // The IPv6 scope of a link is its IPv6 interface index.
    return a->Ipv6IfIndex != 0 ? a->Ipv6IfIndex : a->IfIndex;
  }
  return 0;
}

std::string IndexToZone(uint32_t index) {
  if (index == 0) return "";
  // Every IPv6 datagram read names its source's zone; the adapter list is read again only when
  // it is older than kZoneCacheAge or lacks the index, so a burst of replies does not list the
  // adapters once per datagram.
  constexpr auto kZoneCacheAge = std::chrono::seconds(2);
  // Read and written on the one thread that runs the search.
  static std::map<uint32_t, std::string> names;
  static std::chrono::steady_clock::time_point readAt{};
  auto now = std::chrono::steady_clock::now();
  auto it = names.find(index);
  if (it != names.end() && now - readAt < kZoneCacheAge) return it->second;
  auto list = QueryAdapters();
  if (list.ok()) {
    names.clear();
    readAt = now;
    for (const IP_ADAPTER_ADDRESSES* a = list.value().first; a != nullptr; a = a->Next) {
      uint32_t scope = a->Ipv6IfIndex != 0 ? a->Ipv6IfIndex : a->IfIndex;
      names.emplace(scope, AdapterName(*a));
    }
    it = names.find(index);
    if (it != names.end()) return it->second;
  }
  return std::to_string(index);
}

}  // namespace vk
