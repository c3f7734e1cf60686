#include <winsock2.h>
// After winsock2.h, which they build on.
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <string>

#include "platform/sockaddr.h"
#include "platform/udp.h"
#include "platform/udp_system.h"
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
// live until the process ends). Sockets are made only on the one thread a search runs on, so a
// plain flag is enough to start it once.
void StartWinsock() {
  static bool started = false;
  if (started) return;
  started = true;
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

std::string LastReason() {
  return SystemMessage(static_cast<uint32_t>(WSAGetLastError()));
}

// Socket handles are kernel handles, whose values use only the low 32 bits (so that 32- and
// 64-bit processes can share them); the int held by UdpSocket carries them whole.
SOCKET ToSocket(int fd) {
  return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

// Whether a datagram waits to be read on s, asked without waiting; a signal that cuts the
// question short counts as none.
Result<bool> DatagramWaiting(SOCKET s) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLRDNORM;
  int r = WSAPoll(&p, 1, 0);
  if (r == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEINTR) return false;
    return Error{LastReason()};
  }
  return r > 0;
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

Result<int> NewDatagramSocket(bool ipv6) {
  StartWinsock();
  const SOCKET s = NewUninheritedSocket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return Error{LastReason()};
  // Windows reports an ICMP "port unreachable" for an earlier send as a failed read of the next
  // datagram; elsewhere an unconnected UDP socket never sees those, and a read error would cut
  // the reply window short. Turn both such reports off.
  BOOL off = FALSE;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  WSAIoctl(s, SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  return static_cast<int>(s);
}

Status SetSocketOption(int fd, int level, int name, int value) {
  if (setsockopt(ToSocket(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) !=
      0) {
    return Error{LastReason()};
  }
  return std::nullopt;
}

void RequestReceiveBuffer(int fd, int size) {
  // Windows has no cap for privileged processes to exceed: it grants what it will.
  SetSocketOption(fd, SOL_SOCKET, SO_RCVBUF, size);
}

Result<int> GetSocketOption(int fd, int level, int name) {
  int value = 0;
  int len = sizeof value;
  if (getsockopt(ToSocket(fd), level, name, reinterpret_cast<char*>(&value), &len) != 0) {
    return Error{LastReason()};
  }
  return value;
}

Status BindDatagramSocket(int fd, const sockaddr_storage& ss, size_t len) {
  if (::bind(ToSocket(fd), reinterpret_cast<const sockaddr*>(&ss), static_cast<int>(len)) != 0) {
    return Error{LastReason()};
  }
  return std::nullopt;
}

Status LocalSocketAddress(int fd, sockaddr_storage& ss) {
  int len = sizeof ss;
  if (::getsockname(ToSocket(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error{LastReason()};
  }
  return std::nullopt;
}

Status SendDatagram(int fd, std::span<const uint8_t> data, std::span<const uint8_t>,
                    const sockaddr_storage& ss, size_t len) {
  // Ancillary bytes have no Windows counterpart on sendto; MarshalPacketInfo makes none.
  int n = ::sendto(ToSocket(fd), reinterpret_cast<const char*>(data.data()),
                   static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(&ss),
                   static_cast<int>(len));
  if (n == SOCKET_ERROR) return Error{LastReason()};
  return std::nullopt;
}

Status CloseDatagramSocket(int fd) {
  if (closesocket(ToSocket(fd)) != 0) return Error{LastReason()};
  return std::nullopt;
}

size_t MaxWatchedSockets() {
  // Winsock visits every socket of a wait in turn, so its rounds stay short with this many
  // connections; the probes of a burst beyond them wait their turn within their own time limits.
  return 64;
}

Status PollSockets(std::span<const SocketWatch> watches, int timeoutMs,
                   std::vector<uint8_t>& events) {
  // WSAPoll takes any number of sockets (the event waits stop at 64).
  std::vector<WSAPOLLFD> polled;
  polled.reserve(watches.size());
  for (const SocketWatch& watch : watches) {
    WSAPOLLFD p{};
    p.fd = ToSocket(watch.fd);
    if (watch.readable) p.events |= POLLRDNORM;
    if (watch.writable) p.events |= POLLWRNORM;
    polled.push_back(p);
  }
  if (polled.empty()) {
    // WSAPoll refuses an empty set.
    if (timeoutMs < 0) return Error{"a wait for nothing, without end"};
    Sleep(static_cast<DWORD>(timeoutMs));
    return std::nullopt;
  }
  if (WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeoutMs) == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEINTR) return std::nullopt;
    return Error{LastReason()};
  }
  constexpr PollBits kBits{POLLRDNORM | POLLRDBAND, POLLWRNORM, POLLERR | POLLHUP | POLLNVAL};
  for (size_t j = 0; j < watches.size(); j++) events[j] = WatchEvents(polled[j].revents, kBits);
  return std::nullopt;
}

Status UdpSocket::ReadBatch(DatagramBatch& batch) {
  // Winsock has no call that takes several datagrams at once: a batch holds one.
  batch.count_ = 0;
  if (fd_ < 0) return Error{"use of closed network connection"};
  if (batch.slots() == 0) return Error{"read into a batch without room"};
  const SOCKET s = ToSocket(fd_);
  for (;;) {
    auto waiting = DatagramWaiting(s);
    if (!waiting.ok()) return ReadError(waiting.error().text);
    if (!waiting.value()) return std::nullopt;
    auto got = ReceiveOne(s, batch.DataRoom(0), batch.slots_[0]);
    if (!got.ok()) return ReadError(got.error().text);
    if (got.value()) {
      batch.count_ = 1;
      return std::nullopt;
    }
  }
}

Status UdpSocket::EnablePacketInfo(IpFamily) {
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

std::vector<uint8_t> MarshalPacketInfo(IpFamily, const IPAddr&, int) {
  return {};
}

Status ParseControlMessage(std::span<const uint8_t> data, ControlMessage&) {
  if (data.empty()) return std::nullopt;
  return Error{"control data is not supported on windows (" + std::to_string(data.size()) +
               " bytes)"};
}

}  // namespace vk
