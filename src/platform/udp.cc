#include "platform/udp.h"

#include <algorithm>

#include "platform/sockaddr.h"
#include "platform/udp_system.h"

namespace vk {

uint8_t WatchEvents(short revents, const PollBits& bits) {
  uint8_t events = 0;
  if (revents & bits.readable) events |= kWatchReadable;
  if (revents & bits.writable) events |= kWatchWritable;
  if (revents & bits.failed) events |= kWatchError;
  return events;
}

Result<UdpSocket> UdpSocket::Open(const Endpoint& local, Options options) {
  const bool ipv6 = !local.ip.absent() && !local.ip.Is4Form();
  // Made only for a failure: a search opens a socket per local address.
  auto failed = [&local](const std::string& why) {
    return Error{"listen udp " + local.String() + ": " + why};
  };
  sockaddr_storage ss;
  size_t len = 0;
  if (!ToSockaddr(local, ipv6, ss, len)) return failed("no such interface: " + local.zone);
  auto opened = NewDatagramSocket(ipv6);
  if (!opened.ok()) return failed("socket: " + opened.error().text);
  const int fd = opened.value();
  if (ipv6) SetSocketOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  if (options.broadcast && !ipv6) {
    if (auto err = SetSocketOption(fd, SOL_SOCKET, SO_BROADCAST, 1)) {
      CloseDatagramSocket(fd);
      return failed("setsockopt: " + err->text);
    }
  }
  if (options.reuseAddr) SetSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (options.receiveBuffer > 0) RequestReceiveBuffer(fd, options.receiveBuffer);
  if (auto err = BindDatagramSocket(fd, ss, len)) {
    CloseDatagramSocket(fd);
    return failed("bind: " + err->text);
  }
  UdpSocket s;
  s.fd_ = fd;
  s.ipv6_ = ipv6;
  return s;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) (void)Close();
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)Close();
    fd_ = other.fd_;
    ipv6_ = other.ipv6_;
    other.fd_ = -1;
  }
  return *this;
}

Result<Endpoint> UdpSocket::LocalAddr() const {
  if (fd_ < 0) return Error{"use of closed network connection"};
  sockaddr_storage ss{};
  if (auto err = LocalSocketAddress(fd_, ss)) return Error{"getsockname: " + err->text};
  return FromSockaddr(ss);
}

Status UdpSocket::WriteMsg(std::span<const uint8_t> data, std::span<const uint8_t> oob,
                           const Endpoint& to) {
  if (fd_ < 0) return Error{"use of closed network connection"};
  sockaddr_storage ss;
  size_t len = 0;
  auto failed = [&to](const std::string& why) {
    return Error{"write udp " + to.String() + ": " + why};
  };
  if (!ToSockaddr(to, ipv6_, ss, len)) return failed("no such interface: " + to.zone);
  if (auto err = SendDatagram(fd_, data, oob, ss, len)) return failed(err->text);
  return std::nullopt;
}

Result<int> UdpSocket::ReceiveBufferSize() const {
  if (fd_ < 0) return Error{"use of closed network connection"};
  auto size = GetSocketOption(fd_, SOL_SOCKET, SO_RCVBUF);
  if (!size.ok()) return Error{"getsockopt: " + size.error().text};
  return size.value();
}

Status UdpSocket::Close() {
  if (fd_ < 0) return Error{"use of closed network connection"};
  int fd = fd_;
  fd_ = -1;
  if (auto err = CloseDatagramSocket(fd)) return Error{"close: " + err->text};
  return std::nullopt;
}

Error UdpSocket::ReadError(const std::string& why) const {
  auto local = LocalAddr();
  return Error{"read udp " + (local.ok() ? local.value().String() : std::string("?")) + ": " + why};
}

DatagramBatch::DatagramBatch(size_t slots, size_t dataSize, size_t oobSize)
    : dataSize_(dataSize),
      oobSize_(oobSize),
      data_(std::make_unique_for_overwrite<uint8_t[]>(slots * dataSize)),
      oob_(std::make_unique_for_overwrite<uint8_t[]>(slots * oobSize)),
      slots_(slots) {}

DatagramReader::DatagramReader(UdpSocket& socket, size_t slots, size_t dataSize, size_t oobSize)
    : socket_(socket), batch_(slots, dataSize, oobSize) {}

Result<const DatagramBatch::Slot*> DatagramReader::TryRead() {
  if (Buffered()) {
    if (socket_.fd() < 0) return Error{"use of closed network connection"};
    return &batch_[next_++];
  }
  next_ = 0;
  if (auto err = socket_.ReadBatch(batch_)) return *err;
  if (batch_.size() == 0) return static_cast<const DatagramBatch::Slot*>(nullptr);
  return &batch_[next_++];
}

LoopClock::TimePoint SocketWait::Now() const { return std::chrono::steady_clock::now(); }

Status SocketWait::Wait(std::span<const SocketWatch> watches, std::optional<TimePoint> deadline,
                        std::vector<uint8_t>& events) {
  int timeoutMs = -1;
  if (deadline) {
    // Rounded up, so that the wait never ends before the deadline for want of resolution.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Now());
    timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
  }
  open_.clear();
  at_.clear();
  for (size_t i = 0; i < watches.size(); i++) {
    if (watches[i].fd < 0) continue;
    open_.push_back(watches[i]);
    at_.push_back(i);
  }
  events.assign(watches.size(), 0);
  got_.assign(open_.size(), 0);
  if (auto err = PollSockets(open_, timeoutMs, got_)) return err;
  for (size_t j = 0; j < open_.size(); j++) events[at_[j]] = got_[j];
  return std::nullopt;
}

}  // namespace vk
