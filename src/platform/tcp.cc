#include "platform/tcp.h"

// The socket address structures are the same on both systems; only the headers that declare
// them differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "platform/sockaddr.h"
#include "platform/tcp_system.h"

namespace vk {

Result<NativeSocket> OpenConnectionSocket(int family, int type, int protocol,
                                          const Endpoint& local, sockaddr* dst) {
  auto opened = NewConnectionSocket(family, type, protocol);
  if (!opened.ok()) return Error{"socket: " + opened.error().text};
  const NativeSocket s = opened.value();
  if (local.ip.absent()) return s;

  sockaddr_storage ss{};
  size_t len = 0;
  if (family == AF_INET && local.ip.Is4Form()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(local.port));
    auto v4 = local.ip.To4();
    std::memcpy(&sa->sin_addr, v4.data(), 4);
    len = sizeof *sa;
  } else if (family == AF_INET6 && !local.ip.Is4Form() && local.ip.size() == 16) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(local.port));
    std::memcpy(&sa->sin6_addr, local.ip.data(), 16);
    const uint32_t scope = ZoneToIndex(local.zone);
    sa->sin6_scope_id = scope;
    auto* to = reinterpret_cast<sockaddr_in6*>(dst);
    if (IN6_IS_ADDR_LINKLOCAL(&to->sin6_addr) && to->sin6_scope_id == 0) to->sin6_scope_id = scope;
    len = sizeof *sa;
  } else {
    CloseSocket(s);
    return Error{"bind " + local.String() + ": local address family does not match the device's"};
  }
  if (auto err = BindSocket(s, reinterpret_cast<const sockaddr*>(&ss), len)) {
    CloseSocket(s);
    return Error{"bind " + local.String() + ": " + err->text};
  }
  return s;
}

}  // namespace vk
