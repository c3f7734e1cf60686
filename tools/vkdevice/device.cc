#include "device.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "common/device_port.h"

namespace vkdev {
namespace {

// The five bytes of a find request.
constexpr std::string_view kFindRequest = "VELKR";
// The IPv6 link-local group a find request is sent to.
constexpr const char* kFindGroup = "ff02::564b";
// Large enough for any UDP datagram, so an oversized request is seen whole and logged as such.
constexpr size_t kRecvBuffer = 65536;

// Every up, multicast-capable interface except loopback.
std::vector<std::string> MulticastInterfaces() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_MULTICAST) &&
        !(i->ifa_flags & IFF_LOOPBACK) && seen.insert(i->ifa_name).second) {
      out.push_back(i->ifa_name);
    }
  }
  freeifaddrs(list);
  return out;
}

// The UDP checksum over the IPv4 pseudo header and the datagram, as sent (0 becomes 0xffff).
uint16_t Udp4Checksum(const in_addr& src, const in_addr& dst, const std::string& datagram) {
  uint32_t sum = 0;
  auto add16 = [&sum](const unsigned char* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  };
  add16(reinterpret_cast<const unsigned char*>(&src), 4);
  add16(reinterpret_cast<const unsigned char*>(&dst), 4);
  sum += IPPROTO_UDP;
  sum += static_cast<uint32_t>(datagram.size());
  add16(reinterpret_cast<const unsigned char*>(datagram.data()), datagram.size());
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto folded = static_cast<uint16_t>(~sum & 0xffff);
  return folded == 0 ? 0xffff : folded;
}

// How long a flood waits for room in the socket's send buffer before it counts a send as failed.
constexpr int kFloodWaitMs = 100;

std::string IfName(unsigned index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0) return "?";
  return if_indextoname(index, name) ? name : std::to_string(index);
}

}  // namespace

Device::Device(Loop& loop, Logger& log, DeviceConfig cfg)
    : loop_(loop), log_(log), cfg_(std::move(cfg)) {}

Device::~Device() {
  http_.reset();
  for (auto& s : sockets_) {
    if (s.watch) loop_.Unwatch(s.watch);
    close(s.fd);
  }
}

void Device::Keep(int fd, bool watchForFind, int family) {
  Socket s{fd, 0};
  if (watchForFind) {
    s.watch = loop_.Watch(fd, POLLIN, [this, fd, family](short) { OnDatagram(fd, family); });
  }
  sockets_.push_back(s);
}

vk::Result<int> Device::OpenFindSocket(int family) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("find socket");
  Keep(fd, true, family);  // owned from here, so every error path below closes it
  // Several devices, in this process or others, share port 22091: each gets a copy of every
  // broadcast and multicast request.
  if (auto e = SetIntOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR")) return *e;
  if (family == AF_INET) {
    if (auto e = SetIntOpt(fd, SOL_SOCKET, SO_BROADCAST, 1, "SO_BROADCAST")) return *e;
    if (auto e = SetIntOpt(fd, IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO")) return *e;
  } else {
    if (auto e = SetIntOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY")) return *e;
    if (auto e = SetIntOpt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "IPV6_RECVPKTINFO")) return *e;
  }
  if (!cfg_.iface.empty() && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, cfg_.iface.c_str(),
                                        static_cast<socklen_t>(cfg_.iface.size())) != 0) {
    return SysError("SO_BINDTODEVICE " + cfg_.iface);
  }
  const SockAddr any = AnyAddr(family, vk::kVkidPort);
  if (bind(fd, any.sa(), any.len) != 0) return SysError("bind " + any.Text());
  if (family == AF_INET6) {
    const auto ifaces = cfg_.join.empty() ? MulticastInterfaces() : cfg_.join;
    for (const auto& name : ifaces) {
      ipv6_mreq mreq{};
      inet_pton(AF_INET6, kFindGroup, &mreq.ipv6mr_multiaddr);
      mreq.ipv6mr_interface = InterfaceIndex(name);
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) != 0) {
        return SysError(std::string("join ") + kFindGroup + " on " + name);
      }
      log_.Line("listen dev=" + cfg_.name + " kind=join6 addr=" + kFindGroup + "%" + name);
    }
  }
  log_.Line("listen dev=" + cfg_.name + " kind=find" + (family == AF_INET ? "4" : "6") +
            " addr=" + any.Text());
  return fd;
}

vk::Result<int> Device::OpenReplySocket(const SockAddr& at) {
  if (at.port() == 0) {
    // A raw UDP socket: the device writes the UDP header itself, so the source port can be 0.
    // It sees a copy of every UDP datagram the host receives, so it is never watched.
    const int fd = socket(at.family(), SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return SysError("raw reply socket");
    Keep(fd, false, at.family());
    if (at.family() == AF_INET6) {
      // The kernel fills in the mandatory IPv6 UDP checksum at offset 6 of the UDP header.
      if (auto e = SetIntOpt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, 6, "IPV6_CHECKSUM")) return *e;
    }
    if (!at.IsAny() && bind(fd, at.sa(), at.len) != 0) return SysError("bind raw " + at.Text());
    (at.family() == AF_INET ? raw4_ : raw6_) = true;
    packet_.assign(sizeof(udphdr), '\0');
    packet_ += cfg_.replyBytes;
    log_.Line("listen dev=" + cfg_.name + " kind=raw" + (at.family() == AF_INET ? "4" : "6") +
              " addr=" + at.Text());
    return fd;
  }
  const int fd = socket(at.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("reply socket");
  // Watched like a find socket, so a request sent to the reply port is logged (and answered).
  Keep(fd, true, at.family());
  if (auto e = SetIntOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR")) return *e;
  if (at.family() == AF_INET6) {
    if (auto e = SetIntOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY")) return *e;
    if (auto e = SetIntOpt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "IPV6_RECVPKTINFO")) return *e;
  } else {
    if (auto e = SetIntOpt(fd, IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO")) return *e;
  }
  if (bind(fd, at.sa(), at.len) != 0) return SysError("bind reply " + at.Text());
  log_.Line("listen dev=" + cfg_.name + " kind=reply" + (at.family() == AF_INET ? "4" : "6") +
            " addr=" + at.Text());
  return fd;
}

vk::Status Device::Start() {
  if (cfg_.v4) {
    auto fd = OpenFindSocket(AF_INET);
    if (!fd.ok()) return fd.error();
    find4_ = fd.value();
    if (cfg_.from) {
      auto r = OpenReplySocket(*cfg_.from);
      if (!r.ok()) return r.error();
      reply4_ = r.value();
    }
  }
  if (cfg_.v6) {
    auto fd = OpenFindSocket(AF_INET6);
    if (!fd.ok()) return fd.error();
    find6_ = fd.value();
    if (cfg_.from6) {
      auto r = OpenReplySocket(*cfg_.from6);
      if (!r.ok()) return r.error();
      reply6_ = r.value();
    }
  }
  if (cfg_.http != HttpMode::kRefuse) {
    http_ = std::make_unique<HttpServer>(loop_, log_, cfg_);
    if (cfg_.v4) {
      SockAddr a = cfg_.addr ? *cfg_.addr : AnyAddr(AF_INET, 0);
      a.SetPort(cfg_.httpPort);
      if (auto e = http_->Listen(a)) return e;
    }
    if (cfg_.v6) {
      SockAddr a = cfg_.addr6 ? *cfg_.addr6 : AnyAddr(AF_INET6, 0);
      a.SetPort(cfg_.http6Port);
      if (auto e = http_->Listen(a)) return e;
    }
  }
  return std::nullopt;
}

void Device::OnDatagram(int fd, int family) {
  for (;;) {
    std::string& buf = recvBuf_;
    buf.resize(kRecvBuffer);
    SockAddr from;
    alignas(cmsghdr) char control[256];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from.ss;
    msg.msg_namelen = sizeof from.ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_TRUNC);
    if (n < 0) return;  // drained (EAGAIN), or an ICMP error queued by an earlier reply
    from.len = msg.msg_namelen;
    std::string to = "?";
    unsigned ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      char text[INET6_ADDRSTRLEN] = {};
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        inet_ntop(AF_INET, &pi.ipi_addr, text, sizeof text);
        to = text;
        ifindex = static_cast<unsigned>(pi.ipi_ifindex);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        inet_ntop(AF_INET6, &pi.ipi6_addr, text, sizeof text);
        to = text;
        ifindex = pi.ipi6_ifindex;
      }
    }
    const size_t len = static_cast<size_t>(n);
    const bool isFind = len == kFindRequest.size() && buf.compare(0, len, kFindRequest) == 0;
    log_.Line(std::string(isFind ? "find" : "ignored") + " dev=" + cfg_.name + " from=" +
              from.Text() + " to=" + to + " if=" + IfName(ifindex) + " len=" + std::to_string(len));
    if (!isFind) continue;
    for (int i = 0; i < cfg_.count; ++i) {
      const auto wait =
          std::chrono::milliseconds(cfg_.delayMs + static_cast<long long>(i) * cfg_.gapMs);
      loop_.After(wait, [this, family, from, i] { SendReply(family, from, i + 1); });
    }
    if (cfg_.flood > 0) {
      const auto wait = std::chrono::milliseconds(
          cfg_.delayMs + static_cast<long long>(std::max(cfg_.count - 1, 0)) * cfg_.gapMs);
      loop_.After(wait, [this, family, from] { Flood(family, from); });
    }
  }
}

void Device::SendReply(int family, const SockAddr& to, int seq) {
  std::string fromText;
  if (const int err = SendOnce(family, to, &fromText)) {
    log_.Line("reply-error dev=" + cfg_.name + " to=" + to.Text() +
              " error=" + Quote(std::strerror(err)));
    return;
  }
  log_.Line("reply dev=" + cfg_.name + " to=" + to.Text() + " from=" + fromText +
            " len=" + std::to_string(cfg_.replyBytes.size()) + " seq=" + std::to_string(seq));
}

void Device::Flood(int family, const SockAddr& to) {
  const int fd =
      family == AF_INET ? (reply4_ >= 0 ? reply4_ : find4_) : (reply6_ >= 0 ? reply6_ : find6_);
  const auto start = Loop::Clock::now();
  long long sent = 0;
  long long errors = 0;
  std::string fromText;
  for (int i = 0; i < cfg_.flood; ++i) {
    int err = SendOnce(family, to, &fromText);
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      // The send buffer is full: wait for room once, then try again.
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, kFloodWaitMs);
      err = SendOnce(family, to, &fromText);
    }
    if (err == 0) {
      ++sent;
    } else {
      ++errors;
    }
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Loop::Clock::now() - start).count();
  log_.Line("flood dev=" + cfg_.name + " to=" + to.Text() + " sent=" + std::to_string(sent) +
            " errors=" + std::to_string(errors) + " ms=" + std::to_string(ms));
}

int Device::SendOnce(int family, const SockAddr& to, std::string* fromText) {
  const int replyFd = family == AF_INET ? reply4_ : reply6_;
  const int fd = replyFd >= 0 ? replyFd : (family == AF_INET ? find4_ : find6_);
  const std::optional<SockAddr>& own = family == AF_INET ? cfg_.addr : cfg_.addr6;
  if (replyFd >= 0 && (family == AF_INET ? raw4_ : raw6_)) {
    SockAddr local;
    local.len = sizeof local.ss;
    getsockname(fd, local.sa(), &local.len);
    if (local.IsAny() && own) local = *own;
    local.SetPort(0);
    *fromText = local.Text();
    udphdr h{};
    h.source = 0;
    h.dest = htons(static_cast<uint16_t>(to.port()));
    h.len = htons(static_cast<uint16_t>(packet_.size()));
    std::memcpy(packet_.data(), &h, sizeof h);
    if (family == AF_INET && !local.IsAny()) {
      // With the source known the checksum is computed; otherwise 0 says "none", which IPv4
      // allows.
      const auto& s4 = reinterpret_cast<const sockaddr_in*>(&local.ss)->sin_addr;
      const auto& d4 = reinterpret_cast<const sockaddr_in*>(&to.ss)->sin_addr;
      h.check = htons(Udp4Checksum(s4, d4, packet_));
      std::memcpy(packet_.data(), &h, sizeof h);
    }
    // A raw socket takes the protocol, not a port, in the destination's port field.
    SockAddr dst = to;
    dst.SetPort(0);
    if (sendto(fd, packet_.data(), packet_.size(), 0, dst.sa(), dst.len) < 0) return errno;
    return 0;
  }
  msghdr msg{};
  iovec iov{cfg_.replyBytes.data(), cfg_.replyBytes.size()};
  msg.msg_name = const_cast<sockaddr_storage*>(&to.ss);
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  std::string& fromTextRef = *fromText;
  if (replyFd >= 0) {
    SockAddr local;
    local.len = sizeof local.ss;
    getsockname(fd, local.sa(), &local.len);
    fromTextRef = local.Text();
  } else if (own) {
    // The find socket is bound to the wildcard address; the device's own address is set as the
    // source of this one datagram, so several devices can share one host and one port.
    msg.msg_control = control;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    if (family == AF_INET) {
      in_pktinfo pi{};
      pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&own->ss)->sin_addr;
      msg.msg_controllen = CMSG_SPACE(sizeof pi);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    } else {
      in6_pktinfo pi{};
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&own->ss);
      pi.ipi6_addr = s6->sin6_addr;
      pi.ipi6_ifindex = s6->sin6_scope_id;
      msg.msg_controllen = CMSG_SPACE(sizeof pi);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    }
    SockAddr src = *own;
    src.SetPort(vk::kVkidPort);
    fromTextRef = src.Text();
  } else {
    fromTextRef = AnyAddr(family, vk::kVkidPort).Text();
  }
  if (sendmsg(fd, &msg, 0) < 0) return errno;
  return 0;
}

}  // namespace vkdev
