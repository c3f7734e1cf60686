#include "platform/tcp.h"

#include "platform/sockaddr.h"
#include "platform/tcp_system.h"

namespace vk {

Result<NativeSocket> OpenConnectionSocket(int family, int type, int protocol,
                                          const Endpoint& local, sockaddr* dst) {
  auto opened = NewConnectionSocket(family, type, protocol);
  if (!opened.ok()) return Error{"socket: " + opened.error().text};
  const NativeSocket s = opened.value();
  if (local.ip.absent()) return s;

  const bool ipv4 = family == AF_INET && local.ip.Is4Form();
  const bool ipv6 = family == AF_INET6 && !local.ip.Is4Form() && local.ip.size() == 16;
  if (!ipv4 && !ipv6) {
    CloseSocket(s);
    return Error{"bind " + local.String() + ": local address family does not match the device's"};
  }
  sockaddr_storage ss;
  size_t len = 0;
  // A zone that names no interface leaves the scope id 0: the bind and the connect then go
  // without one, as they would for an address without a zone.
  ToSockaddr(local, ipv6, ss, len);
  if (ipv6) {
    const uint32_t scope = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_scope_id;
    auto* to = reinterpret_cast<sockaddr_in6*>(dst);
    if (IN6_IS_ADDR_LINKLOCAL(&to->sin6_addr) && to->sin6_scope_id == 0) to->sin6_scope_id = scope;
  }
  if (auto err = BindSocket(s, reinterpret_cast<const sockaddr*>(&ss), len)) {
    CloseSocket(s);
    return Error{"bind " + local.String() + ": " + err->text};
  }
  return s;
}

}  // namespace vk
