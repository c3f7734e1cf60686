// WinHttpCrackUrl is not used: it refuses schemes it does not know (a socks5 proxy value, an ftp
// request URL), keeps the zone of an IPv6 literal in the host and reports its faults as bare
// error codes. This parser follows libcurl's URL parser (CURLU_NON_SUPPORT_SCHEME) on everything
// the proxy choice reads, so that a URL goes to the same proxy, and fails with the same text, on
// every platform.

#include <cstdint>
#include <optional>

#include "common/ip.h"
#include "probe/url_parts.h"

namespace vk {
namespace {

// libcurl's descriptions of the faults, which the POSIX build reports.
constexpr const char* kMalformed = "Malformed input to a URL function";
constexpr const char* kBadPort = "Port number was not a decimal number between 0 and 65535";
constexpr const char* kNoHost = "No host part in the URL";
constexpr const char* kBadFragment = "Bad fragment";
constexpr const char* kBadHostname = "Bad hostname";
constexpr const char* kBadIpv6 = "Bad IPv6 address";
constexpr const char* kBadPassword = "Bad password";
constexpr const char* kBadPath = "Bad path";
constexpr const char* kBadQuery = "Bad query";
constexpr const char* kBadScheme = "Bad scheme";
constexpr const char* kBadSlashes = "Unsupported number of slashes following scheme";
constexpr const char* kBadUser = "Bad user";

// libcurl's limits: the longest scheme it looks for, and the longest URL it takes.
constexpr size_t kMaxSchemeLength = 40;
constexpr size_t kMaxUrlLength = 8000000;

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

// Control bytes and spaces are refused in every part of a URL.
bool HasJunk(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return true;
  }
  return false;
}

// One part of a numeric IPv4 host in C's notation: 0x hexadecimal, leading 0 octal, else decimal.
std::optional<uint32_t> Ipv4Number(std::string_view s) {
  if (s.empty() || !IsDigit(s[0])) return std::nullopt;
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
  } else if (s[0] == '0') {
    base = 8;
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = HexValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    v = v * base + static_cast<unsigned>(d);
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// The dotted-quad form of a host in any of the numeric IPv4 notations ("a", "a.b", "a.b.c",
// "a.b.c.d", each part in decimal, octal or hex), or nullopt when host is not one.
std::optional<std::string> NormaliseIpv4(std::string_view host) {
  uint32_t parts[4] = {};
  size_t n = 0;
  while (true) {
    if (n == 4) return std::nullopt;
    size_t dot = host.find('.');
    auto v = Ipv4Number(host.substr(0, dot));
    if (!v) return std::nullopt;
    parts[n++] = *v;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  uint32_t addr = 0;
  // Every part but the last is one byte; the last fills the remaining bytes.
  for (size_t i = 0; i + 1 < n; i++) {
    if (parts[i] > 0xff) return std::nullopt;
    addr |= parts[i] << (24 - 8 * i);
  }
  uint32_t last = parts[n - 1];
  if (n > 1 && last >= (uint32_t{1} << (8 * (5 - n)))) return std::nullopt;
  addr |= last;
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xff) + "." +
         std::to_string((addr >> 8) & 0xff) + "." + std::to_string(addr & 0xff);
}

// A registered name with its %XX escapes decoded; an escape that decodes to a control byte is a
// fault, a '%' not followed by two hex digits stays as it is.
Result<std::string> DecodeHost(std::string_view host) {
  std::string out;
  for (size_t i = 0; i < host.size(); i++) {
    if (host[i] == '%' && i + 2 < host.size() && HexValue(host[i + 1]) >= 0 &&
        HexValue(host[i + 2]) >= 0) {
      auto b = static_cast<unsigned char>(HexValue(host[i + 1]) * 16 + HexValue(host[i + 2]));
      if (b < 0x20) return Error{kBadHostname};
      out.push_back(static_cast<char>(b));
      i += 2;
    } else {
      out.push_back(host[i]);
    }
  }
  return out;
}

// The characters libcurl refuses in a registered name (after decoding).
bool BadNameChar(char c) {
  constexpr std::string_view kBad = " \r\n\t/:#?!@{}[]\\$'\"^`*<>=;,+&()";
  return kBad.find(c) != std::string_view::npos;
}

// The address of a bracketed IPv6 host "[addr]" or "[addr%zone]" ("%25zone" too), without
// brackets and zone.
Result<std::string> Ipv6Host(std::string_view host) {
  if (host.size() < 4 || host.back() != ']') return Error{kBadIpv6};
  std::string_view inner = host.substr(1, host.size() - 2);
  size_t pct = inner.find('%');
  std::string_view addr = inner.substr(0, pct);
  if (pct != std::string_view::npos) {
    std::string_view zone = inner.substr(pct + 1);
    if (zone.size() > 2 && zone.starts_with("25")) zone.remove_prefix(2);
    if (zone.empty()) return Error{kBadIpv6};
  }
  for (char c : addr) {
    if (HexValue(c) < 0 && c != ':' && c != '.') return Error{kBadIpv6};
  }
  auto ip = IPAddr::Parse(addr);
  if (!ip || ip->size() != 16) return Error{kBadIpv6};
  return Lower(addr);
}

}  // namespace

Result<UrlParts> SplitUrl(std::string_view url) {
  if (url.size() > kMaxUrlLength || url.find('\0') != std::string_view::npos) {
    return Error{kMalformed};
  }
  size_t schemeEnd = 0;
  while (schemeEnd < url.size() && schemeEnd < kMaxSchemeLength &&
         (IsAlnum(url[schemeEnd]) || url[schemeEnd] == '+' || url[schemeEnd] == '-' ||
          url[schemeEnd] == '.')) {
    schemeEnd++;
  }
  if (schemeEnd == 0 || schemeEnd >= url.size() || url[schemeEnd] != ':') {
    return Error{kBadScheme};
  }
  UrlParts parts;
  parts.scheme = Lower(url.substr(0, schemeEnd));
  std::string_view rest = url.substr(schemeEnd + 1);
  size_t slashes = 0;
  while (slashes < rest.size() && slashes < 4 && rest[slashes] == '/') slashes++;
  if (slashes < 1 || slashes > 3) return Error{kBadSlashes};
  rest.remove_prefix(slashes);

  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (authority.empty()) return Error{kNoHost};

  size_t hash = tail.find('#');
  std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : tail.substr(hash + 1);
  tail = tail.substr(0, hash);
  size_t question = tail.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : tail.substr(question + 1);
  std::string_view path = tail.substr(0, question);
  if (HasJunk(fragment)) return Error{kBadFragment};
  if (HasJunk(query)) return Error{kBadQuery};
  if (HasJunk(path)) return Error{kBadPath};

  std::string_view host = authority;
  size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    std::string_view login = authority.substr(0, at);
    size_t colon = login.find(':');
    if (HasJunk(login.substr(0, colon))) return Error{kBadUser};
    if (colon != std::string_view::npos && HasJunk(login.substr(colon + 1))) {
      return Error{kBadPassword};
    }
    host = authority.substr(at + 1);
  }

  std::string_view portText;
  bool hasPort = false;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error{kBadIpv6};
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error{kBadPort};
      hasPort = true;
      portText = after.substr(1);
    }
    host = host.substr(0, close + 1);
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
  }
  if (hasPort && !portText.empty()) {
    if (!IsDigit(portText[0])) return Error{kBadPort};
    uint32_t port = 0;
    for (char c : portText) {
      if (!IsDigit(c)) return Error{kBadPort};
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 0xffff) return Error{kBadPort};
    }
    parts.port = std::to_string(port);
  }
  if (host.empty()) return Error{kNoHost};
  if (HasJunk(host)) return Error{kBadHostname};

  if (host.front() == '[') {
    auto addr = Ipv6Host(host);
    if (!addr.ok()) return addr.error();
    parts.host = addr.value();
  } else if (auto v4 = NormaliseIpv4(host)) {
    parts.host = *v4;
  } else {
    auto name = DecodeHost(host);
    if (!name.ok()) return name.error();
    if (name.value().starts_with("[")) {
      // An escaped IPv6 literal ("%5b%3a%3a1%5d") is taken as the literal itself.
      auto addr = Ipv6Host(name.value());
      if (!addr.ok()) return addr.error();
      parts.host = addr.value();
    } else {
      for (char c : name.value()) {
        if (BadNameChar(c)) return Error{kBadHostname};
      }
      parts.host = Lower(name.value());
    }
  }

  if (parts.port.empty()) {
    if (parts.scheme == "http") parts.port = "80";
    if (parts.scheme == "https") parts.port = "443";
  }
  return parts;
}

}  // namespace vk
