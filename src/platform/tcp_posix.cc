#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>

#include "platform/tcp.h"
#include "platform/tcp_system.h"

namespace vk {

std::string SocketErrorText(long code) {
  char buf[256];
  return std::string(strerror_r(static_cast<int>(code), buf, sizeof buf));
}

SocketErrorKind ClassifySocketError(long code) {
  switch (code) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return SocketErrorKind::kUnreachable;
    case ECONNREFUSED:
      return SocketErrorKind::kRefused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return SocketErrorKind::kReset;
    case ETIMEDOUT:
      return SocketErrorKind::kTimedOut;
    default:
      return SocketErrorKind::kOther;
  }
}

Result<NativeSocket> NewConnectionSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Error{SocketErrorText(errno)};
  return NativeSocket{fd};
}

Status BindSocket(NativeSocket s, const sockaddr* addr, size_t len) {
  if (::bind(static_cast<int>(s), addr, static_cast<socklen_t>(len)) != 0) {
    return Error{SocketErrorText(errno)};
  }
  return std::nullopt;
}

void CloseSocket(NativeSocket s) {
  ::close(static_cast<int>(s));
}

size_t PrepareProcessForConnections() {
  // At the first call only.
  [[maybe_unused]] static const bool kPrepared = [] {
    // A device that drops its connection must not end the process through a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    return true;
  }();
  rlimit rl{};
  // The usual default when the limit cannot be read.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > std::numeric_limits<size_t>::max()) {
    return std::numeric_limits<size_t>::max();
  }
  return static_cast<size_t>(rl.rlim_cur);
}

}  // namespace vk
