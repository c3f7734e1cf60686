#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/tcp.h"
#include "platform/win32_util.h"

namespace vk {
namespace {

// The Winsock codes a connection meets, in the words the POSIX build prints for the same
// condition, so that one device's failure reads the same on both builds.
struct ReasonText {
  int code;
  const char* text;
};
constexpr ReasonText kReasons[] = {
    {WSAECONNREFUSED, "Connection refused"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAENETDOWN, "Network is down"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEACCES, "Permission denied"},
    {WSAEMFILE, "Too many open files"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEINVAL, "Invalid argument"},
};

}  // namespace

std::string SocketErrorText(long code) {
  for (const ReasonText& r : kReasons) {
    if (r.code == code) return r.text;
  }
  return SystemMessage(static_cast<uint32_t>(code));
}

Result<NativeSocket> OpenConnectionSocket(int family, int type, int protocol,
                                          const Endpoint& local, sockaddr* dst) {
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 do not know the no-inherit flag.
    s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
  }
  if (s == INVALID_SOCKET) return Error{"socket: " + SocketErrorText(WSAGetLastError())};
  const auto native = static_cast<NativeSocket>(s);
  if (local.ip.absent()) return NativeSocket{native};

  sockaddr_storage ss{};
  int len = 0;
  if (family == AF_INET && local.ip.Is4Form()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<u_short>(local.port));
    auto v4 = local.ip.To4();
    std::memcpy(&sa->sin_addr, v4.data(), 4);
    len = sizeof *sa;
  } else if (family == AF_INET6 && !local.ip.Is4Form() && local.ip.size() == 16) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<u_short>(local.port));
    std::memcpy(&sa->sin6_addr, local.ip.data(), 16);
    const uint32_t scope = ZoneToIndex(local.zone);
    sa->sin6_scope_id = scope;
    auto* to = reinterpret_cast<sockaddr_in6*>(dst);
    if (IN6_IS_ADDR_LINKLOCAL(&to->sin6_addr) && to->sin6_scope_id == 0) to->sin6_scope_id = scope;
    len = sizeof *sa;
  } else {
    closesocket(s);
    return Error{"bind " + local.String() + ": local address family does not match the device's"};
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error err{"bind " + local.String() + ": " + SocketErrorText(WSAGetLastError())};
    closesocket(s);
    return err;
  }
  return NativeSocket{native};
}

size_t PrepareProcessForConnections() {
  // Windows raises no signal for a write to a closed connection and sets no descriptor limit.
  return std::numeric_limits<size_t>::max();
}

}  // namespace vk
