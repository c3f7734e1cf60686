#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vkdev {

// A socket address of either family (with the IPv6 scope id as its zone); a plain value type.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  int family() const { return ss.ss_family; }
  int port() const;
  void SetPort(int port);
  bool IsAny() const;
  // The address alone: dotted IPv4, or IPv6 text with "%ifname" when it has a scope.
  std::string Host() const;
  // The address alone as it appears in a URL host: IPv6 in brackets, without zone.
  std::string UrlHost() const;
  // host:port, an IPv6 host in brackets with its zone, e.g. "[fe80::1%eth0]:22091".
  std::string Text() const;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
};

// The wildcard address of a family (AF_INET or AF_INET6) with the given port.
SockAddr AnyAddr(int family, int port);

// Parses a numeric IP text: "198.51.100.10", "fe80::10%eth0" (the zone is an interface name or
// index); the port is set to 0. Errors name the text.
vk::Result<SockAddr> ParseIP(std::string_view text);

// Parses "IP:PORT" or "[IPv6%zone]:PORT".
vk::Result<SockAddr> ParseIPPort(std::string_view text);

// Parses a decimal integer within [lo, hi].
std::optional<long long> ParseInt(std::string_view text, long long lo, long long hi);

// The interface index of a name, or of a decimal index text; 0 when unknown.
unsigned InterfaceIndex(std::string_view name);

// The text of errno with the operation that failed, e.g. "bind 0.0.0.0:22091: Address in use".
vk::Error SysError(std::string_view what);

// Sets an int socket option; an error names the option.
vk::Status SetIntOpt(int fd, int level, int name, int value, std::string_view what);

}  // namespace vkdev
