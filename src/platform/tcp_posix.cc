#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/tcp.h"

namespace vk {
namespace {

// The interface index a zone text names: a number, or an interface name; 0 when unknown.
uint32_t ZoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  uint32_t idx = 0;
  auto r = std::from_chars(zone.data(), zone.data() + zone.size(), idx);
  if (r.ec == std::errc() && r.ptr == zone.data() + zone.size()) return idx;
  return if_nametoindex(zone.c_str());
}

}  // namespace

std::string SocketErrorText(long code) {
  char buf[256];
  return std::string(strerror_r(static_cast<int>(code), buf, sizeof buf));
}

Result<NativeSocket> OpenConnectionSocket(int family, int type, int protocol,
                                          const Endpoint& local, sockaddr* dst) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Error{"socket: " + SocketErrorText(errno)};
  if (local.ip.absent()) return NativeSocket{fd};

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET && local.ip.Is4Form()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(local.port));
    auto v4 = local.ip.To4();
    std::memcpy(&s->sin_addr, v4.data(), 4);
    len = sizeof *s;
  } else if (family == AF_INET6 && !local.ip.Is4Form() && local.ip.size() == 16) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(local.port));
    std::memcpy(&s->sin6_addr, local.ip.data(), 16);
    const uint32_t scope = ZoneIndex(local.zone);
    s->sin6_scope_id = scope;
    auto* to = reinterpret_cast<sockaddr_in6*>(dst);
    if (IN6_IS_ADDR_LINKLOCAL(&to->sin6_addr) && to->sin6_scope_id == 0) to->sin6_scope_id = scope;
    len = sizeof *s;
  } else {
    ::close(fd);
    return Error{"bind " + local.String() + ": local address family does not match the device's"};
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error err{"bind " + local.String() + ": " + SocketErrorText(errno)};
    ::close(fd);
    return err;
  }
  return NativeSocket{fd};
}

size_t PrepareProcessForConnections() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A device that drops its connection must not end the process through a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
  });
  rlimit rl{};
  // The usual default when the limit cannot be read.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > std::numeric_limits<size_t>::max()) {
    return std::numeric_limits<size_t>::max();
  }
  return static_cast<size_t>(rl.rlim_cur);
}

}  // namespace vk
