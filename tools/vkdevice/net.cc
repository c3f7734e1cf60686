/*
 * Converts between text and IPv4 or IPv6 socket addresses, and turns failed system calls into
 * vk::Error values. Both families share one sockaddr_storage, and its stored family decides which
 * layout each accessor reads or writes. Parsing is layered: ParseIPPort splits off the port and
 * checks it with ParseInt, then ParseIP fills in the address and resolves a zone through
 * InterfaceIndex.
 */
#include "net.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace vkdev {

int SockAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// The family must be set first: with neither family stored, no branch writes and the port is
// dropped. The cast keeps only the low 16 bits, so callers check the range beforehand.
void SockAddr::SetPort(int p) {
  const auto n = htons(static_cast<uint16_t>(p));
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = n;
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = n;
}

bool SockAddr::IsAny() const {
  if (family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (family() == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
  }
  // An address that was never filled in counts as a wildcard.
  return true;
}

static std::string BareHost(const SockAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr, buf, sizeof buf);
  } else if (a.family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr, buf, sizeof buf);
  } else {
    return "?";
  }
  return buf;
}

std::string SockAddr::Host() const {
  std::string h = BareHost(*this);
  if (family() == AF_INET6) {
    const unsigned scope = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_scope_id;
    if (scope != 0) {
      char name[IF_NAMESIZE] = {};
      h += '%';
      // An index that no longer has a name is printed as a number, which InterfaceIndex accepts
      // again when the text is parsed.
      h += if_indextoname(scope, name) ? std::string(name) : std::to_string(scope);
    }
  }
  return h;
}

std::string SockAddr::UrlHost() const {
  return family() == AF_INET6 ? "[" + BareHost(*this) + "]" : BareHost(*this);
}

std::string SockAddr::Text() const {
  const std::string p = std::to_string(port());
  return family() == AF_INET6 ? "[" + Host() + "]:" + p : Host() + ":" + p;
}

SockAddr AnyAddr(int family, int port) {
  SockAddr a;
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = htonl(INADDR_ANY);
    a.len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s->sin6_family = AF_INET6;
    s->sin6_addr = in6addr_any;
    a.len = sizeof(sockaddr_in6);
  }
  // Must follow the branches above, because SetPort picks the port field by the stored family.
  a.SetPort(port);
  return a;
}

unsigned InterfaceIndex(std::string_view name) {
  if (name.empty()) return 0;
  // Digits are tried first, so "7" means index 7 without a lookup, even if an interface bears that
  // name.
  if (auto n = ParseInt(name, 1, 0x7fffffff)) return static_cast<unsigned>(*n);
  return if_nametoindex(std::string(name).c_str());
}

vk::Result<SockAddr> ParseIP(std::string_view text) {
  SockAddr a;
  std::string host(text);
  std::string zone;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (zone.empty() && inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    a.len = sizeof(sockaddr_in6);
    if (!zone.empty()) {
      s6->sin6_scope_id = InterfaceIndex(zone);
      if (s6->sin6_scope_id == 0)
        return vk::Error{"unknown interface \"" + zone + "\" in " + std::string(text)};
    }
    return a;
  }
  return vk::Error{"not a numeric IP address: \"" + std::string(text) + "\""};
}

vk::Result<SockAddr> ParseIPPort(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) {
      return vk::Error{"expected [IPv6%zone]:PORT: \"" + std::string(text) + "\""};
    }
    // For "[fe80::1%eth0]:22091" close is 13, so the host is the 12 characters from offset 1 and
    // the port text starts at offset 15.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon separates the port, so an IPv6 address without brackets also splits:
    // "fe80::1:80" gives "fe80::1" and port 80.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return vk::Error{"expected IP:PORT: \"" + std::string(text) + "\""};
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto p = ParseInt(port, 0, 65535);
  if (!p) return vk::Error{"bad port in \"" + std::string(text) + "\""};
  auto a = ParseIP(host);
  if (!a.ok()) return a;
  a.value().SetPort(static_cast<int>(*p));
  return a;
}

std::optional<long long> ParseInt(std::string_view text, long long lo, long long hi) {
  long long v = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // from_chars stops at the first character that is not part of the number, so p != end rejects
  // "80x"; overflow is reported through ec. Leading blanks and a plus sign are rejected too.
  if (text.empty() || ec != std::errc() || p != end || v < lo || v > hi) return std::nullopt;
  return v;
}

// Reads errno, so it has to be called before another library call can overwrite the value.
vk::Error SysError(std::string_view what) {
  return vk::Error{std::string(what) + ": " + std::strerror(errno)};
}

vk::Status SetIntOpt(int fd, int level, int name, int value, std::string_view what) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) return SysError(what);
  return std::nullopt;
}

}  // namespace vkdev
