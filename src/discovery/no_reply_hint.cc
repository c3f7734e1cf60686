#include "discovery/no_reply_hint.h"

#include "common/text.h"
#include "discovery/interfaces.h"

namespace vk {
namespace {

// The link-local block 169.254.0.0/16 that a host takes an address from when no DHCP server
// answers (RFC 3927).
bool SelfAssigned(const IPAddr& ip) {
  return ip.Is4Form() && ip.To4()[0] == 169 && ip.To4()[1] == 254;
}

}  // namespace

std::vector<std::string> SelfAssignedLines(const std::vector<Interface>& list) {
  std::vector<std::string> lines;
  for (const Interface& intf : list) {
    if (!CanDiscover(intf) || !intf.addrs.ok()) continue;
    std::optional<IPAddr> first;
    bool onlySelfAssigned = true;
    for (const ListedAddress& a : intf.addrs.value()) {
      if (!a.ip.Is4Form()) continue;
      if (!first) first = a.ip;
      onlySelfAssigned = onlySelfAssigned && SelfAssigned(a.ip);
    }
    if (!first || !onlySelfAssigned) continue;
    lines.push_back("vkfind: " + intf.name + "'s only IPv4 address " + first->String() +
                    " is self-assigned (169.254.0.0/16): no DHCP server answered on " + intf.name +
                    ", so devices there answer only if they gave themselves one too; check its "
                    "cable or network, or give " +
                    intf.name + " an address in the devices' network");
  }
  return lines;
}

std::optional<std::string> WslNatLine(const HostFiles& files, const std::vector<Interface>& list) {
  std::optional<std::string> release = files.Read("/proc/sys/kernel/osrelease");
  if (!release || Lower(*release).find("wsl2") == std::string::npos) return std::nullopt;
  for (const Interface& intf : list) {
    if (intf.name == "loopback0") return std::nullopt;
  }
  return "vkfind: this Linux runs under WSL 2 with NAT networking, so its find requests never "
         "reach the local network; run the Windows vkfind.exe instead, or turn on WSL's mirrored "
         "networking (networkingMode=mirrored in .wslconfig)";
}

std::vector<std::string> NoReplyLines(
    int64_t findRequests, int64_t datagramsSeen, const HostFiles& files,
    const std::function<Result<std::vector<Interface>>()>& listInterfaces) {
  if (findRequests <= 0 || datagramsSeen > 0) return {};
  auto listed = listInterfaces();
  const std::vector<Interface> list =
      listed.ok() ? std::move(listed.value()) : std::vector<Interface>{};
  std::vector<std::string> lines = SelfAssignedLines(list);
  if (auto wsl = WslNatLine(files, list)) lines.push_back(*wsl);
  return lines;
}

}  // namespace vk
