#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/sockaddr.h"
#include "platform/udp.h"
#include "platform/udp_system.h"

namespace vk {
namespace {

// The most datagrams one batch read takes: enough that a burst costs one system call per
// several dozen replies, while the bookkeeping for them stays on the stack (about 13 kB).
constexpr size_t kReadBatchMax = 64;

std::string Reason(int err) {
  // Copied into a string at once, since strerror may reuse its buffer on a later call.
  return std::strerror(err);
}

// The drop count that the control data of one received message carries (SO_RXQ_OVFL), if any.
std::optional<uint32_t> DropsIn(msghdr& h) {
  if (h.msg_control == nullptr) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    // cmsg_len counts the header too, so it is held against CMSG_LEN(4), which is 20 with a
    // 16-byte header; a record cut short is passed over.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      uint32_t drops = 0;
      std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
      return drops;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<int> NewDatagramSocket(bool ipv6) {
  // SOCK_CLOEXEC is set in the call itself, so a fork and exec on another thread cannot slip in
  // between. The socket stays in blocking mode; ReadBatch asks for non-blocking behaviour per
  // call.
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{Reason(errno)};
  return fd;
}

Status SetSocketOption(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) return Error{Reason(errno)};
  return std::nullopt;
}

void RequestReceiveBuffer(int fd, int size) {
  // Privileged processes may exceed the system's cap; everyone else gets what it grants.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    // Reading SO_RCVBUF back tells what was granted; Linux doubles the value set to cover its own
    // bookkeeping.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

Result<int> GetSocketOption(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, level, name, &value, &len) != 0) return Error{Reason(errno)};
  return value;
}

Status BindDatagramSocket(int fd, const sockaddr_storage& ss, size_t len) {
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), static_cast<socklen_t>(len)) != 0) {
    return Error{Reason(errno)};
  }
  return std::nullopt;
}

Status LocalSocketAddress(int fd, sockaddr_storage& ss) {
  // Goes in as the room in ss and comes back as the size used, which is dropped because the
  // address family in ss tells the form.
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Error{Reason(errno)};
  return std::nullopt;
}

Status SendDatagram(int fd, std::span<const uint8_t> data, std::span<const uint8_t> oob,
                    const sockaddr_storage& ss, size_t len) {
  // sendmsg takes non-const pointers but only reads through them, hence the casts here and below.
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&ss);
  msg.msg_namelen = static_cast<socklen_t>(len);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = oob.empty() ? nullptr : const_cast<uint8_t*>(oob.data());
  msg.msg_controllen = oob.size();
  // The byte count is not needed: a datagram goes out whole or not at all, and an empty one is
  // still sent.
  if (::sendmsg(fd, &msg, MSG_NOSIGNAL) < 0) return Error{Reason(errno)};
  return std::nullopt;
}

Status CloseDatagramSocket(int fd) {
  // Linux releases the descriptor even when close reports an error, so a failed close must not be
  // repeated.
  if (::close(fd) != 0) return Error{Reason(errno)};
  return std::nullopt;
}

size_t MaxWatchedSockets() {
  // The program's connections stay within the open-files limit, far below where one poll of
  // them all would cost more than the exchanges themselves.
  return SIZE_MAX;
}

Status PollSockets(std::span<const SocketWatch> watches, int timeoutMs,
                   std::vector<uint8_t>& events) {
  std::vector<pollfd> polled;
  polled.reserve(watches.size());
  for (const SocketWatch& w : watches) {
    short want = 0;
    if (w.readable) want |= POLLIN;
    if (w.writable) want |= POLLOUT;
    polled.push_back({w.fd, want, 0});
  }
  if (polled.empty() && timeoutMs < 0) return Error{"a wait for nothing, without end"};
  if (::poll(polled.data(), polled.size(), timeoutMs) < 0) {
    if (errno == EINTR) return std::nullopt;
    return Error{Reason(errno)};
  }
  constexpr PollBits kBits{POLLIN, POLLOUT, POLLERR | POLLHUP | POLLNVAL};
  for (size_t j = 0; j < watches.size(); j++) events[j] = WatchEvents(polled[j].revents, kBits);
  return std::nullopt;
}

Status UdpSocket::ReadBatch(DatagramBatch& batch) {
  batch.count_ = 0;
  if (fd_ < 0) return Error{"use of closed network connection"};
  const size_t want = std::min(batch.slots(), kReadBatchMax);
  if (want == 0) return Error{"read into a batch without room"};
  std::array<mmsghdr, kReadBatchMax> msgs;
  std::array<iovec, kReadBatchMax> iovs;
  std::array<sockaddr_storage, kReadBatchMax> from;
  for (size_t i = 0; i < want; i++) {
    std::span<uint8_t> data = batch.DataRoom(i);
    std::span<uint8_t> oob = batch.OobRoom(i);
    iovs[i] = {data.data(), data.size()};
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = &from[i];
    h.msg_namelen = sizeof from[i];
    h.msg_iov = &iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = oob.empty() ? nullptr : oob.data();
    h.msg_controllen = oob.size();
    h.msg_flags = 0;
    msgs[i].msg_len = 0;
  }
  int got;
  for (;;) {
    got = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (got > 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ReadError(Reason(errno));
    return std::nullopt;
  }
  // Every datagram of a burst comes from the same link: its zone's name is looked up once.
  uint32_t zoneIndex = 0;
  std::string zoneName;
  for (size_t i = 0; i < static_cast<size_t>(got); i++) {
    DatagramBatch::Slot& slot = batch.slots_[i];
    slot.data = batch.DataRoom(i).first(std::min<size_t>(msgs[i].msg_len, batch.dataSize_));
    slot.oob = batch.OobRoom(i).first(
        batch.oobSize_ == 0 ? 0 : std::min<size_t>(msgs[i].msg_hdr.msg_controllen, batch.oobSize_));
    FromSockaddr(from[i], slot.from, zoneIndex, zoneName);
    slot.drops = DropsIn(msgs[i].msg_hdr);
  }
  batch.count_ = static_cast<size_t>(got);
  return std::nullopt;
}

Status UdpSocket::EnablePacketInfo(IpFamily family) {
  if (fd_ < 0) return Error{"use of closed network connection"};
  // The IPv6 option is IPV6_RECVPKTINFO, but the records it produces have the type IPV6_PKTINFO,
  // which ParseControlMessage looks for.
  auto err = family == IpFamily::kV4 ? SetSocketOption(fd_, IPPROTO_IP, IP_PKTINFO, 1)
                                     : SetSocketOption(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  if (err) return Error{"setsockopt: " + err->text};
  return std::nullopt;
}

Status UdpSocket::EnableDropCount() {
  if (fd_ < 0) return Error{"use of closed network connection"};
  if (auto err = SetSocketOption(fd_, SOL_SOCKET, SO_RXQ_OVFL, 1)) {
    return Error{"setsockopt: " + err->text};
  }
  return std::nullopt;
}

Result<int64_t> UdpSocket::DropCount() const {
  if (fd_ < 0) return Error{"use of closed network connection"};
  std::array<uint32_t, SK_MEMINFO_VARS> mem{};
  socklen_t len = sizeof mem;
  if (getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, mem.data(), &len) != 0) {
    return Error{"getsockopt: " + Reason(errno)};
  }
  // len is now the number of bytes written, which must reach past the drop counter's index for
  // that entry to be real.
  if (len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) return Error{"getsockopt: short answer"};
  return static_cast<int64_t>(mem[SK_MEMINFO_DROPS]);
}

// Builds one control record for SendDatagram, zero-padded to CMSG_SPACE. An ifIndex of 0 or an
// address left at zero leaves that choice to the system, which is also what a src of the wrong
// family gives.
std::vector<uint8_t> MarshalPacketInfo(IpFamily family, const IPAddr& src, int ifIndex) {
  if (family == IpFamily::kV4) {
    std::vector<uint8_t> b(CMSG_SPACE(sizeof(in_pktinfo)), 0);
    auto* c = reinterpret_cast<cmsghdr*>(b.data());
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_ifindex = ifIndex;
    if (src.Is4Form()) {
      auto v4 = src.To4();
      std::memcpy(&pi.ipi_spec_dst, v4.data(), 4);
    }
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    return b;
  }
  std::vector<uint8_t> b(CMSG_SPACE(sizeof(in6_pktinfo)), 0);
  auto* c = reinterpret_cast<cmsghdr*>(b.data());
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
  in6_pktinfo pi{};
  pi.ipi6_ifindex = static_cast<unsigned>(ifIndex);
  if (src.size() == 16) std::memcpy(&pi.ipi6_addr, src.data(), 16);
  std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  return b;
}

// Fills cm only from packet information records. An error stops the walk but keeps what earlier
// records set.
Status ParseControlMessage(std::span<const uint8_t> data, ControlMessage& cm) {
  // Walk the records by hand rather than with CMSG_NXTHDR so that lengths coming from the
  // buffer are bounds-checked against its real size.
  constexpr size_t kHdr = sizeof(cmsghdr);
  constexpr size_t kAlign = sizeof(size_t);
  size_t off = 0;
  while (off + kHdr <= data.size()) {
    cmsghdr h;
    std::memcpy(&h, data.data() + off, kHdr);
    // The lower bound also guarantees progress, since a length of 0 would never move off. The
    // subtraction cannot wrap, because the loop condition keeps off within the data.
    if (h.cmsg_len < kHdr || h.cmsg_len > data.size() - off) {
      return Error{"invalid control message length " + std::to_string(h.cmsg_len)};
    }
    const uint8_t* body = data.data() + off + ((kHdr + kAlign - 1) & ~(kAlign - 1));
    size_t bodyLen = h.cmsg_len - ((kHdr + kAlign - 1) & ~(kAlign - 1));
    // For a record shorter than the aligned header the subtraction above wraps to a huge value;
    // zero keeps the size checks below from accepting it.
    if (h.cmsg_len < ((kHdr + kAlign - 1) & ~(kAlign - 1))) bodyLen = 0;
    if (h.cmsg_level == IPPROTO_IP && h.cmsg_type == IP_PKTINFO && bodyLen >= sizeof(in_pktinfo)) {
      in_pktinfo pi;
      std::memcpy(&pi, body, sizeof pi);
      cm.ifIndex = pi.ipi_ifindex;
      cm.dst = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&pi.ipi_addr), 4);
    } else if (h.cmsg_level == IPPROTO_IPV6 && h.cmsg_type == IPV6_PKTINFO &&
               bodyLen >= sizeof(in6_pktinfo)) {
      in6_pktinfo pi;
      std::memcpy(&pi, body, sizeof pi);
      cm.ifIndex = static_cast<int>(pi.ipi6_ifindex);
      cm.dst = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&pi.ipi6_addr), 16);
    }
    // Records start on aligned offsets: with kAlign 8, a length of 28 advances by 32. This may
    // step past the end after an unpadded last record, which ends the loop.
    off += (h.cmsg_len + kAlign - 1) & ~(kAlign - 1);
  }
  return std::nullopt;
}

}  // namespace vk
