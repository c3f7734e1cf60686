#include <winsock2.h>
// After winsock2.h, which they build on.
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/udp.h"
#include "platform/win32_util.h"

namespace vk {
namespace {

#ifndef SIO_UDP_NETRESET
// Not in every MinGW header set; the value is the Windows SDK's.
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

// The address-reuse option is level 65535, option 4 on Windows; the socket layer relies on it.
static_assert(SOL_SOCKET == 65535 && SO_REUSEADDR == 4);

// Winsock needs one WSAStartup per process before its first call; it is never undone (sockets
// live until the process ends).
void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string LastReason() {
  return SystemMessage(static_cast<uint32_t>(WSAGetLastError()));
}

// Socket handles are kernel handles, whose values use only the low 32 bits (so that 32- and
// 64-bit processes can share them); the int held by UdpSocket carries them whole.
SOCKET ToSocket(int fd) {
  return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

// Fills a socket address for ep in the given family; false when the zone names no interface.
bool ToSockaddr(const Endpoint& ep, bool ipv6, sockaddr_storage& ss, int& len) {
  std::memset(&ss, 0, sizeof ss);
  if (!ipv6) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<u_short>(ep.port));
    if (!ep.ip.absent()) {
      auto v4 = ep.ip.To4();
      std::memcpy(&sa->sin_addr, v4.data(), 4);
    }
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(static_cast<u_short>(ep.port));
  if (ep.ip.size() == 16) std::memcpy(&sa->sin6_addr, ep.ip.data(), 16);
  if (!ep.zone.empty()) {
    uint32_t idx = ZoneToIndex(ep.zone);
    if (idx == 0) return false;
    sa->sin6_scope_id = idx;
  }
  len = sizeof(sockaddr_in6);
  return true;
}

Endpoint FromSockaddr(const sockaddr_storage& ss) {
  Endpoint ep;
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ep.ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
    ep.port = ntohs(sa->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    ep.ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
    ep.port = ntohs(sa->sin6_port);
    ep.zone = IndexToZone(sa->sin6_scope_id);
  }
  return ep;
}

SOCKET NewSocket(int family) {
  SOCKET s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 do not know the no-inherit flag.
    s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  }
  return s;
}

// Takes the datagram waiting on s into room, cut to its size, and describes it in slot. False
// when there was none to take after all (an interrupted call, or the report of an earlier send's
// failure), so the caller looks again; errors carry the system's reason.
Result<bool> ReceiveOne(SOCKET s, std::span<uint8_t> room, DatagramBatch::Slot& slot) {
  sockaddr_storage from{};
  int fromLen = sizeof from;
  // A datagram longer than room fails with WSAEMSGSIZE after filling it: that is the cut
  // datagram, as on other systems, not an error. An empty room still takes the datagram off.
  char spare = 0;
  char* data = room.empty() ? &spare : reinterpret_cast<char*>(room.data());
  int size = room.empty() ? 1 : static_cast<int>(std::min<size_t>(room.size(), 1 << 30));
  int n = ::recvfrom(s, data, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n == SOCKET_ERROR) {
    int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET || e == WSAENETRESET) {
      return false;
    }
    if (e != WSAEMSGSIZE) return Error{LastReason()};
    n = size;
  }
  slot.data = room.first(std::min(static_cast<size_t>(n), room.size()));
  slot.oob = {};  // Windows delivers no control data here
  slot.drops.reset();
  slot.from = FromSockaddr(from);
  return true;
}

}  // namespace

Result<UdpSocket> UdpSocket::Open(const Endpoint& local, Options options) {
  StartWinsock();
  const bool ipv6 = !local.ip.absent() && !local.ip.Is4Form();
  const std::string what = "listen udp " + local.String() + ": ";
  sockaddr_storage ss;
  int len = 0;
  if (!ToSockaddr(local, ipv6, ss, len)) return Error{what + "no such interface: " + local.zone};
  SOCKET s = NewSocket(ipv6 ? AF_INET6 : AF_INET);
  if (s == INVALID_SOCKET) return Error{what + "socket: " + LastReason()};
  BOOL one = TRUE;
  const char* on = reinterpret_cast<const char*>(&one);
  if (ipv6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, on, sizeof one);
  if (options.broadcast && !ipv6 && setsockopt(s, SOL_SOCKET, SO_BROADCAST, on, sizeof one) != 0) {
    std::string why = LastReason();
    closesocket(s);
    return Error{what + "setsockopt: " + why};
  }
  if (options.reuseAddr) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, on, sizeof one);
  if (options.receiveBuffer > 0) {
    int size = options.receiveBuffer;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  }
  // Windows reports an ICMP "port unreachable" for an earlier send as a failed read of the next
  // datagram; elsewhere an unconnected UDP socket never sees those, and a read error would cut
  // the reply window short. Turn both such reports off.
  BOOL off = FALSE;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  WSAIoctl(s, SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    std::string why = LastReason();
    closesocket(s);
    return Error{what + "bind: " + why};
  }
  UdpSocket u;
  u.fd_ = static_cast<int>(s);
  u.ipv6_ = ipv6;
  return u;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    fd_ = other.fd_;
    ipv6_ = other.ipv6_;
    hasDeadline_ = other.hasDeadline_;
    deadline_ = other.deadline_;
    other.fd_ = -1;
  }
  return *this;
}

Result<Endpoint> UdpSocket::LocalAddr() const {
  if (fd_ < 0) return Error{"use of closed network connection"};
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(ToSocket(fd_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error{"getsockname: " + LastReason()};
  }
  return FromSockaddr(ss);
}

Status UdpSocket::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return Error{"use of closed network connection"};
  hasDeadline_ = true;
  deadline_ = deadline;
  return std::nullopt;
}

Status UdpSocket::AwaitReadable() const {
  for (;;) {
    INT timeoutMs = -1;
    if (hasDeadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return ReadError("i/o timeout");
      timeoutMs = static_cast<INT>(std::min<int64_t>(left.count(), 1 << 30));
    }
    WSAPOLLFD p{};
    p.fd = ToSocket(fd_);
    p.events = POLLRDNORM;
    int r = WSAPoll(&p, 1, timeoutMs);
    if (r == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      return ReadError(LastReason());
    }
    if (r > 0) return std::nullopt;
  }
}

Status UdpSocket::ReadBatch(DatagramBatch& batch, bool wait) {
  // Winsock has no call that takes several datagrams at once: a batch holds one.
  batch.count_ = 0;
  if (fd_ < 0) return Error{"use of closed network connection"};
  if (batch.slots() == 0) return Error{"read into a batch without room"};
  if (auto late = DeadlineError()) return late;
  const SOCKET s = ToSocket(fd_);
  for (;;) {
    if (wait) {
      if (auto err = AwaitReadable()) return err;
    } else {
      WSAPOLLFD p{};
      p.fd = s;
      p.events = POLLRDNORM;
      int r = WSAPoll(&p, 1, 0);
      if (r == SOCKET_ERROR) return ReadError(LastReason());
      if (r == 0) return std::nullopt;
    }
    auto got = ReceiveOne(s, batch.DataRoom(0), batch.slots_[0]);
    if (!got.ok()) return ReadError(got.error().text);
    if (got.value()) {
      batch.count_ = 1;
      return std::nullopt;
    }
  }
}

Status UdpSocket::WriteMsg(std::span<const uint8_t> data, std::span<const uint8_t>,
                           const Endpoint& to) {
  if (fd_ < 0) return Error{"use of closed network connection"};
  sockaddr_storage ss;
  int len = 0;
  const std::string what = "write udp " + to.String() + ": ";
  if (!ToSockaddr(to, ipv6_, ss, len)) return Error{what + "no such interface: " + to.zone};
  // Ancillary bytes have no Windows counterpart on sendto; MarshalPacketInfo makes none.
  int n = ::sendto(ToSocket(fd_), reinterpret_cast<const char*>(data.data()),
                   static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&ss), len);
  if (n == SOCKET_ERROR) return Error{what + LastReason()};
  return std::nullopt;
}

Status UdpSocket::EnablePacketInfo(bool) {
  if (fd_ < 0) return Error{"use of closed network connection"};
  return Error{"packet information is not supported on windows"};
}

Status UdpSocket::EnableDropCount() {
  if (fd_ < 0) return Error{"use of closed network connection"};
  return Error{"windows keeps no count of a socket's dropped datagrams"};
}

Result<int64_t> UdpSocket::DropCount() const {
  if (fd_ < 0) return Error{"use of closed network connection"};
  return Error{"windows keeps no count of a socket's dropped datagrams"};
}

Result<int> UdpSocket::ReceiveBufferSize() const {
  if (fd_ < 0) return Error{"use of closed network connection"};
  int size = 0;
  int len = sizeof size;
  if (getsockopt(ToSocket(fd_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &len) != 0) {
    return Error{"getsockopt: " + LastReason()};
  }
  return size;
}

Status UdpSocket::Close() {
  if (fd_ < 0) return Error{"use of closed network connection"};
  SOCKET s = ToSocket(fd_);
  fd_ = -1;
  if (closesocket(s) != 0) return Error{"close: " + LastReason()};
  return std::nullopt;
}

std::vector<uint8_t> MarshalPacketInfo(bool, const IPAddr&, int) {
  return {};
}

Status ParseControlMessage(std::span<const uint8_t> data, controlMessage&) {
  if (data.empty()) return std::nullopt;
  return Error{"control data is not supported on windows (" + std::to_string(data.size()) +
               " bytes)"};
}

}  // namespace vk
