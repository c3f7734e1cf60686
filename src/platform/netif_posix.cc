#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "platform/netif.h"

namespace vk {
namespace {

uint32_t MapFlags(unsigned f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= kFlagUp;
  if (f & IFF_BROADCAST) out |= kFlagBroadcast;
  if (f & IFF_LOOPBACK) out |= kFlagLoopback;
  if (f & IFF_POINTOPOINT) out |= kFlagPointToPoint;
  if (f & IFF_MULTICAST) out |= kFlagMulticast;
  if (f & IFF_RUNNING) out |= kFlagRunning;
  return out;
}

using IndexByName = std::map<std::string, unsigned, std::less<>>;

// The number of leading one bits of a netmask of len bytes.
int PrefixLength(const uint8_t* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; i++) {
    for (int b = 7; b >= 0 && (mask[i] >> b & 1) != 0; b--) bits++;
    if (mask[i] != 0xff) break;
  }
  return bits;
}

// The interface an address entry belongs to, from the names of the link entries: glibc names
// IPv4 entries by their label ("eth0:1"), so the part before the colon counts too. A name that
// no link entry carries is asked of the system, as a last resort.
unsigned IndexOf(const std::string& name, const IndexByName& byName) {
  if (auto it = byName.find(name); it != byName.end()) return it->second;
  auto colon = name.find(':');
  if (colon != std::string::npos) {
    if (auto it = byName.find(std::string_view(name).substr(0, colon)); it != byName.end()) {
      return it->second;
    }
  }
  unsigned idx = if_nametoindex(name.c_str());
  if (idx != 0 || colon == std::string::npos) return idx;
  return if_nametoindex(name.substr(0, colon).c_str());
}

}  // namespace

Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return Error{std::string("route ip+net: ") + std::strerror(errno)};
  std::vector<Interface> out;
  std::map<unsigned, size_t> byIndex;
  IndexByName byName;

  // Link entries come first, in the kernel's link order; they define the interface list.
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    Interface intf;
    intf.index = ll->sll_ifindex;
    intf.name = a->ifa_name;
    intf.flags = MapFlags(a->ifa_flags);
    byIndex[static_cast<unsigned>(ll->sll_ifindex)] = out.size();
    byName.emplace(a->ifa_name, static_cast<unsigned>(ll->sll_ifindex));
    out.push_back(std::move(intf));
  }

  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    auto it = byIndex.find(IndexOf(a->ifa_name, byName));
    if (it == byIndex.end()) continue;
    ListedAddress addr;
    addr.kind = ListedAddress::Kind::kPrefixed;
    if (fam == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      addr.ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
      if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
        const auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
        addr.prefixLength = PrefixLength(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
      }
    } else {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      addr.ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
      if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET6) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
        addr.prefixLength = PrefixLength(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
      }
    }
    out[it->second].addrs.value().push_back(std::move(addr));
  }
  freeifaddrs(head);
  return out;
}

}  // namespace vk
