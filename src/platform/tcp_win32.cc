#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <limits>

#include "platform/tcp.h"
#include "platform/tcp_system.h"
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

SocketErrorKind ClassifySocketError(long code) {
  switch (code) {
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
      return SocketErrorKind::kUnreachable;
    case WSAECONNREFUSED:
      return SocketErrorKind::kRefused;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
      return SocketErrorKind::kReset;
    case WSAETIMEDOUT:
      return SocketErrorKind::kTimedOut;
    default:
      return SocketErrorKind::kOther;
  }
}

Result<NativeSocket> NewConnectionSocket(int family, int type, int protocol) {
  const SOCKET s = NewUninheritedSocket(family, type, protocol);
  if (s == INVALID_SOCKET) return Error{SocketErrorText(WSAGetLastError())};
  return static_cast<NativeSocket>(s);
}

Status BindSocket(NativeSocket s, const sockaddr* addr, size_t len) {
  if (bind(static_cast<SOCKET>(s), addr, static_cast<int>(len)) != 0) {
    return Error{SocketErrorText(WSAGetLastError())};
  }
  return std::nullopt;
}

void CloseSocket(NativeSocket s) {
  closesocket(static_cast<SOCKET>(s));
}

size_t PrepareProcessForConnections() {
  // Windows raises no signal for a write to a closed connection and sets no descriptor limit.
  return std::numeric_limits<size_t>::max();
}

}  // namespace vk
