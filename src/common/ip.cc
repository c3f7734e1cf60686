/*
 * Turns numeric address and endpoint text into IPAddr and Endpoint values, classifies addresses
 * and prints them back. Parse sends text with a colon to ParseV6 and other text to ParseV4;
 * ResolveUDPAddr first cuts off port, brackets and zone, then gives the host to Parse. An IPv4
 * address may be held in 4 bytes or in the 16-byte mapped form, so SameIP, String and several
 * class tests go through Is4Form and To4 to treat both alike.
 */
#include "common/ip.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vk {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string Hex(const uint8_t* b, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s;
}

// RFC 5952: the longest run of two or more zero groups (the first of equal runs) becomes "::".
std::string Format6(const uint8_t* b) {
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    // With 1:0:0:2:0:0:3:4 both runs have length 2 and the strict comparison keeps bestStart at 1,
    // giving 1::2:0:0:3:4.
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string s;
  char buf[8];
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      s += "::";
      // The loop's own i++ moves past the last zero group of the run.
      i += bestLen - 1;
      continue;
    }
    // No colon is added at the start or after "::", which already separates the groups around it.
    if (!s.empty() && s.back() != ':') s += ':';
    auto r = std::to_chars(buf, buf + sizeof buf, g[i], 16);
    s.append(buf, r.ptr);
  }
  return s;
}

// Strict dotted-quad IPv4: exactly four decimal parts of 0 to 255, no leading zeros (they would
// read as octal elsewhere), nothing else.
bool ParseV4(std::string_view s, uint8_t out[4]) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (parts > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
    size_t start = i;
    unsigned v = 0;
    // At most three digits are read, so v stays at or below 999; a fourth digit is then met where
    // a dot or the end is required, and the text is refused.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      i++;
    }
    if (i == start || v > 255 || (i - start > 1 && s[start] == '0')) return false;
    out[parts++] = static_cast<uint8_t>(v);
  }
  return i == s.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text form: up to eight groups of one to four hex digits, at most one "::" standing
// for at least one zero group, and an optional dotted IPv4 tail in place of the last two groups.
bool ParseV6(std::string_view s, uint8_t out[16]) {
  // Filled here first, so out stays untouched when the text is refused.
  uint8_t b[16] = {};
  size_t n = 0;  // bytes filled
  int gap = -1;  // byte offset of "::"
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t start = i;
    unsigned v = 0;
    // Up to five digits are read so that an overlong group reaches the length check below: 12345
    // gives i - start = 5 and is refused.
    while (i < s.size() && HexValue(s[i]) >= 0 && i - start < 5) {
      v = v << 4 | static_cast<unsigned>(HexValue(s[i]));
      i++;
    }
    // The digits read so far were decimal, not hex, so v is dropped and ParseV4 reads them again
    // from start.
    if (i < s.size() && s[i] == '.') {
      // The IPv4 tail: everything from this group's start to the end.
      if (n + 4 > 16 || !ParseV4(s.substr(start), b + n)) return false;
      n += 4;
      i = s.size();
      break;
    }
    if (i == start || i - start > 4 || n + 2 > 16) return false;
    b[n++] = static_cast<uint8_t>(v >> 8);
    b[n++] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    i++;
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return false;
      gap = static_cast<int>(n);
      i++;
    } else if (i == s.size()) {
      return false;  // a single trailing colon
    }
  }
  if (gap >= 0) {
    if (n == 16) return false;  // "::" must stand for at least one group
    // The bytes after the gap move to the end and the hole is zeroed; the two ranges may overlap,
    // hence memmove. For 1::2, n is 4 and gap is 2, so tail is 2: the bytes 00 02 go to offset 14
    // and the 12 bytes from offset 2 become 0.
    size_t tail = n - static_cast<size_t>(gap);
    std::memmove(b + 16 - tail, b + gap, tail);
    std::memset(b + gap, 0, 16 - tail - static_cast<size_t>(gap));
    n = 16;
  }
  if (n != 16) return false;
  std::memcpy(out, b, 16);
  return true;
}

}  // namespace

IPAddr IPAddr::FromBytes(const uint8_t* b, size_t len) {
  IPAddr ip;
  // Bytes beyond len_ stay 0, which operator== relies on because it compares the whole array.
  ip.len_ = static_cast<uint8_t>(std::min<size_t>(len, 16));
  // The guard lets b be null when len is 0.
  if (ip.len_ > 0) std::memcpy(ip.b_.data(), b, ip.len_);
  return ip;
}

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return FromBytes(bytes, 4);
}

IPAddr IPAddr::V4Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  return FromBytes(bytes, 16);
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  uint8_t b[16];
  if (text.find(':') == std::string_view::npos) {
    if (ParseV4(text, b)) return FromBytes(b, 4);
    return std::nullopt;
  }
  if (ParseV6(text, b)) return FromBytes(b, 16);
  return std::nullopt;
}

bool IPAddr::Is4Form() const {
  return len_ == 4 || (len_ == 16 && std::memcmp(b_.data(), kMappedPrefix, 12) == 0);
}

std::array<uint8_t, 4> IPAddr::To4() const {
  // The IPv4 part of a mapped address is its last four bytes.
  const uint8_t* p = len_ == 16 ? b_.data() + 12 : b_.data();
  return {p[0], p[1], p[2], p[3]};
}

bool IPAddr::IsLoopback() const {
  if (Is4Form()) return To4()[0] == 127;
  if (len_ != 16) return false;
  static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b_.data(), kLoop, 16) == 0;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (Is4Form()) {
    auto v = To4();
    return v[0] == 169 && v[1] == 254;
  }
  // Matches fe80::/10: only the top two bits of the second byte count, so fe80 to febf pass.
  return len_ == 16 && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsMulticast() const {
  if (Is4Form()) return (To4()[0] & 0xf0) == 0xe0;
  return len_ == 16 && b_[0] == 0xff;
}

bool IPAddr::IsUnspecified() const {
  if (len_ != 4 && len_ != 16) return false;
  if (len_ == 4) return To4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  return std::all_of(b_.begin(), b_.end(), [](uint8_t x) { return x == 0; });
}

bool IPAddr::IsGlobalUnicast() const {
  if (len_ != 4 && len_ != 16) return false;
  // The limited broadcast address is in none of the classes tested below, so it needs a check of
  // its own.
  if (Is4Form() && To4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string IPAddr::String() const {
  if (len_ == 0) return "<nil>";
  if (Is4Form()) {
    auto v = To4();
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
  }
  if (len_ == 16) return Format6(b_.data());
  return "?" + Hex(b_.data(), len_);
}

bool SameIP(const IPAddr& a, const IPAddr& b) {
  if (a.Is4Form() && b.Is4Form()) return a.To4() == b.To4();
  return a == b;
}

std::string Endpoint::String() const {
  std::string host;
  if (!ip.absent()) host = ip.String();
  if (!ip.absent() && !ip.Is4Form() && ip.size() == 16) {
    host = "[" + host + (zone.empty() ? "" : "%" + zone) + "]";
  } else if (ip.absent() && !zone.empty()) {
    host = "[%" + zone + "]";
  }
  return host + ":" + std::to_string(port);
}

std::optional<Endpoint> ResolveUDPAddr(std::string_view text) {
  // The last colon is the one before the port: [fe80::1%eth0]:22091 splits into [fe80::1%eth0] and
  // 22091.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  if (portText.empty() || portText.size() > 5) return std::nullopt;
  int port = 0;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars reads a minus sign and stops at the first non-digit, hence the tests for a negative
  // port and for ptr at the end.
  if (ec != std::errc() || ptr != portText.data() + portText.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  Endpoint ep;
  ep.port = port;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      ep.zone = std::string(host.substr(pct + 1));
      host = host.substr(0, pct);
    }
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 host must stand in brackets
  }
  if (!host.empty()) {
    auto ip = IPAddr::Parse(host);
    if (!ip) return std::nullopt;
    ep.ip = *ip;
  }
  return ep;
}

}  // namespace vk
