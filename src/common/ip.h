#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk {

// An IP address of 4 or 16 bytes, or absent (size 0); a plain value type.
class IPAddr {
 public:
  IPAddr() = default;
  // Takes the first len bytes of b; len other than 4 or 16 gives an address of that odd length,
  // which every class test rejects (len is clamped to 16).
  static IPAddr FromBytes(const uint8_t* b, size_t len);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // The 16-byte IPv4-mapped form ::ffff:a.b.c.d.
  static IPAddr V4Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Parses a numeric IPv4 (dotted) or IPv6 text without zone; absent on any other text.
  static std::optional<IPAddr> Parse(std::string_view text);

  size_t size() const { return len_; }
  bool absent() const { return len_ == 0; }
  const uint8_t* data() const { return b_.data(); }

  // True for 4 bytes, or 16 bytes whose first ten are 0 and next two 0xff.
  bool Is4Form() const;
  // The 4-byte form; only meaningful when Is4Form().
  std::array<uint8_t, 4> To4() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  bool IsUnspecified() const;
  bool IsGlobalUnicast() const;

  // Dotted form for IPv4 and IPv4-mapped, RFC 5952 compressed lower-case IPv6 otherwise,
  // "<nil>" when absent, and "?" followed by hex digits for an odd length.
  std::string String() const;

  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.len_ == b.len_ && a.b_ == b.b_;
  }

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

// Whether a and b are the same address, an IPv4 address and its IPv4-mapped IPv6 form counting as
// one.
bool SameIP(const IPAddr& a, const IPAddr& b);

// A UDP or TCP endpoint: IP (may be absent), port and zone text (interface name or number).
struct Endpoint {
  IPAddr ip;
  int port = 0;
  std::string zone;

  // host:port; an IPv6 host in brackets with "%zone" when the zone is set, e.g.
  // "[fe80::1%eth0]:22092"; an absent IP prints as an empty host (":0").
  std::string String() const;

  friend bool operator==(const Endpoint& a, const Endpoint& b) {
    return a.ip == b.ip && a.port == b.port && a.zone == b.zone;
  }
};

// Resolves a numeric UDP address text "host:port" (IPv6 host as "[ip%zone]"); the zone is kept
// as text, unchecked, and may be empty. An empty host gives an absent IP. No name lookup is done:
// any non-numeric host, or a port outside 0..65535, gives absent.
std::optional<Endpoint> ResolveUDPAddr(std::string_view text);

}  // namespace vk
