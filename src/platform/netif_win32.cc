#include <winsock2.h>
// After winsock2.h, which they build on.
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <memory>
#include <vector>

#include "platform/adapters_win32.h"
#include "platform/netif.h"
#include "platform/win32_util.h"

namespace vk {
namespace {

int AdapterIndex(const IP_ADAPTER_ADDRESSES& a) {
  return static_cast<int>(a.IfIndex != 0 ? a.IfIndex : a.Ipv6IfIndex);
}

}  // namespace

Result<AdapterList> QueryAdapters() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                      GAA_FLAG_INCLUDE_PREFIX;
  // Microsoft's advice: start with 15 KB and grow on ERROR_BUFFER_OVERFLOW; the list can grow
  // between two calls, so a few rounds are allowed.
  ULONG size = 15 * 1024;
  for (int round = 0; round < 8; round++) {
    AdapterList list;
    list.block = std::make_unique<uint8_t[]>(size);
    auto* head = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.block.get());
    ULONG r = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, head, &size);
    if (r == ERROR_SUCCESS) {
      list.first = head;
      return list;
    }
    if (r == ERROR_NO_DATA) return list;
    if (r != ERROR_BUFFER_OVERFLOW) return Error{"route ip+net: " + SystemMessage(r)};
  }
  return Error{"route ip+net: " + SystemMessage(ERROR_BUFFER_OVERFLOW)};
}

std::string AdapterName(const IP_ADAPTER_ADDRESSES& a) {
  if (a.FriendlyName != nullptr && a.FriendlyName[0] != L'\0') return Narrow(a.FriendlyName);
  return a.AdapterName != nullptr ? std::string(a.AdapterName) : std::string();
}

uint32_t MapAdapterFlags(uint32_t ifType, bool operUp, bool noMulticast) {
  uint32_t flags = 0;
  if (operUp) flags |= kFlagUp | kFlagRunning;
  switch (ifType) {
    case IF_TYPE_ETHERNET_CSMACD:
    case IF_TYPE_IEEE80211:
    case IF_TYPE_ISO88025_TOKENRING:
    case IF_TYPE_IEEE1394:
    case IF_TYPE_ATM:
      flags |= kFlagBroadcast;
      break;
    case IF_TYPE_SOFTWARE_LOOPBACK:
      flags |= kFlagLoopback;
      break;
    case IF_TYPE_PPP:
    case IF_TYPE_TUNNEL:
      flags |= kFlagPointToPoint;
      break;
    default:
      break;
  }
  if (!noMulticast) flags |= kFlagMulticast;
  return flags;
}

Result<std::vector<Interface>> ListInterfaces() {
  auto list = QueryAdapters();
  if (!list.ok()) return list.error();
  std::vector<Interface> out;
  for (const IP_ADAPTER_ADDRESSES* a = list.value().first; a != nullptr; a = a->Next) {
    Interface intf;
    intf.index = AdapterIndex(*a);
    intf.name = AdapterName(*a);
    intf.flags = MapAdapterFlags(a->IfType, a->OperStatus == IfOperStatusUp,
                                 (a->Flags & IP_ADAPTER_NO_MULTICAST) != 0);
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      ListedAddress addr;
      addr.kind = ListedAddress::Kind::kPrefixed;
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        addr.ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        addr.ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16);
      } else {
        continue;
      }
      addr.prefixLength = u->OnLinkPrefixLength;
      intf.addrs.value().push_back(std::move(addr));
    }
    out.push_back(std::move(intf));
  }
  return out;
}

}  // namespace vk
