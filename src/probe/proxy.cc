#include "probe/proxy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/ip.h"
#include "common/text.h"
#include "platform/os.h"
#include "probe/url_parts.h"

namespace vk {
namespace {

// The position of a name here is also the index of its value in ProxyEnv's values_, so filling and
// reading must both walk this array. A variable that is not listed reads as empty from a ProxyEnv.
constexpr std::array<const char*, 7> kProxyVars = {"HTTP_PROXY",    "http_proxy", "HTTPS_PROXY",
                                                   "https_proxy",   "NO_PROXY",   "no_proxy",
                                                   "REQUEST_METHOD"};

// The first of the names with a non-empty value; *name (when given) is set to that name.
std::string FirstSet(const EnvLookup& env, std::initializer_list<std::string_view> names,
                     std::string_view* name = nullptr) {
  for (auto n : names) {
    std::string v = env(n);
    if (v.empty()) continue;
    if (name != nullptr) *name = n;
    return v;
  }
  return {};
}

// The scheme of a text of the form "scheme://...", lower-cased; empty when there is none.
std::string SchemeOf(std::string_view v) {
  size_t i = 0;
  if (v.empty() || !std::isalpha(static_cast<unsigned char>(v[0]))) return {};
  while (i < v.size() && (std::isalnum(static_cast<unsigned char>(v[i])) || v[i] == '+' ||
                          v[i] == '-' || v[i] == '.')) {
    i++;
  }
  // For "proxy:3128" the scan stops at the colon with i = 5, and the next three characters are
  // ":31", so the text has no scheme and is later read as host and port.
  if (v.substr(i, 3) != "://") return {};
  return Lower(v.substr(0, i));
}

// Turns an environment proxy value into the URL to connect through.
Result<std::string> NormaliseProxy(const std::string& value) {
  std::string scheme = SchemeOf(value);
  std::string url = value;
  if (scheme.empty()) {
    url = "http://" + value;
  } else if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return Error{"invalid proxy address \"" + value + "\": unsupported proxy scheme \"" + scheme +
                 "\""};
  }
  // The split serves only as a check; the caller gets the whole URL text, not its parts.
  auto parts = SplitUrl(url);
  if (!parts.ok()) return Error{"invalid proxy address \"" + value + "\": " + parts.error().text};
  return url;
}

// An address block "ip/bits"; an IPv4 block also covers the IPv4-mapped forms of its addresses.
struct Cidr {
  IPAddr net;  // 4 bytes for an IPv4 block, else 16
  int bits;
};

// Gives nullopt for anything but a complete block, which lets ParseNoProxy go on to try the entry
// as an address or a domain.
std::optional<Cidr> ParseCidr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IPAddr::Parse(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bitsText = s.substr(slash + 1);
  int bits = -1;
  auto r = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  int maxBits = ip->size() == 4 ? 32 : 128;
  // The number must use up all the text after the slash: "/8x" is refused, as is "/33" on an IPv4
  // address.
  if (r.ec != std::errc() || r.ptr != bitsText.data() + bitsText.size() || bits < 0 ||
      bits > maxBits) {
    return std::nullopt;
  }
  return Cidr{*ip, bits};
}

bool CidrContains(const Cidr& c, const IPAddr& ip) {
  std::array<uint8_t, 16> target{};
  size_t len;
  if (c.net.size() == 4) {
    if (!ip.Is4Form()) return false;
    auto v4 = ip.To4();
    std::copy(v4.begin(), v4.end(), target.begin());
    len = 4;
  } else {
    // A 16-byte block is compared with the mapped form of an IPv4 target, so "::/0" covers IPv4
    // addresses too.
    if (ip.Is4Form()) {
      IPAddr mapped = IPAddr::V4Mapped(ip.To4()[0], ip.To4()[1], ip.To4()[2], ip.To4()[3]);
      std::copy(mapped.data(), mapped.data() + 16, target.begin());
    } else {
      std::copy(ip.data(), ip.data() + 16, target.begin());
    }
    len = 16;
  }
  const uint8_t* n = c.net.data();
  int bits = c.bits;
  for (size_t i = 0; i < len && bits > 0; i++, bits -= 8) {
    // For a /20 block the first two bytes are compared whole, then bits is 4 and the mask is 0xf0.
    // Both sides are masked, so host bits set in the entry do no harm; with /0 the loop never runs
    // and every address of a fitting form matches.
    uint8_t mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((target[i] & mask) != (n[i] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry.
struct Exclusion {
  enum Kind { kAll, kCidr, kIP, kDomain } kind;
  std::optional<Cidr> cidr;
  IPAddr ip;
  std::string domain;      // with a leading dot
  bool matchBare = false;  // "example.com" also matches the host "example.com" itself
  std::string port;        // empty: any port
};

std::vector<Exclusion> ParseNoProxy(std::string_view list) {
  std::vector<Exclusion> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = Lower(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    // A lone "*" makes all other entries pointless, so the list is replaced by this single one.
    if (entry == "*") return {Exclusion{Exclusion::kAll, {}, {}, {}, false, {}}};
    if (auto c = ParseCidr(entry)) {
      out.push_back({Exclusion::kCidr, c, {}, {}, false, {}});
      continue;
    }
    std::string host = entry, port;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close != std::string::npos) {
        // "[::1]:8080" has its bracket at index 4, giving host "::1" and port "8080".
        host = entry.substr(1, close - 1);
        if (entry.size() > close + 1 && entry[close + 1] == ':') port = entry.substr(close + 2);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    if (host.empty()) continue;
    if (auto ip = IPAddr::Parse(host)) {
      out.push_back({Exclusion::kIP, {}, *ip, {}, false, port});
      continue;
    }
    // "*.example.com" becomes ".example.com" and covers subdomains only, while plain "example.com"
    // gets the same dotted form plus the bare flag.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool bare = false;
    if (host.front() != '.') {
      bare = true;
      host.insert(0, ".");
    }
    out.push_back({Exclusion::kDomain, {}, {}, host, bare, port});
  }
  return out;
}

bool Excluded(const std::vector<Exclusion>& list, const std::string& host,
              const std::optional<IPAddr>& ip, const std::string& port) {
  for (const Exclusion& e : list) {
    switch (e.kind) {
      case Exclusion::kAll:
        return true;
      case Exclusion::kCidr:
        if (ip && CidrContains(*e.cidr, *ip)) return true;
        break;
      case Exclusion::kIP:
        if (ip && SameIP(e.ip, *ip) && (e.port.empty() || e.port == port)) return true;
        break;
      case Exclusion::kDomain:
        // Domain entries never match an address literal, so "example.com" cannot be
        // smuggled past the proxy rules as a numeric host.
        if (ip) break;
        if ((host.ends_with(e.domain) || (e.matchBare && host == e.domain.substr(1))) &&
            (e.port.empty() || e.port == port)) {
          return true;
        }
        break;
    }
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::FromProcess() {
  ProxyEnv e = From([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  });
  for (size_t i = 0; i < kProxyVars.size(); i++) {
    if (!e.values_[i].empty()) e.spellings_[i] = EnvironmentSpelling(kProxyVars[i]);
  }
  return e;
}

ProxyEnv ProxyEnv::From(const EnvLookup& lookup) {
  ProxyEnv e;
  for (size_t i = 0; i < kProxyVars.size(); i++) e.values_[i] = lookup(kProxyVars[i]);
  return e;
}

std::string ProxyEnv::Spelling(std::string_view name) const {
  for (size_t i = 0; i < kProxyVars.size(); i++) {
    if (name == kProxyVars[i] && !spellings_[i].empty()) return spellings_[i];
  }
  return std::string(name);
}

std::string ProxyEnv::Get(std::string_view name) const {
  for (size_t i = 0; i < kProxyVars.size(); i++) {
    if (name == kProxyVars[i]) return values_[i];
  }
  return {};
}

Result<std::optional<std::string>> ProxyForURL(const EnvLookup& env, std::string_view url,
                                               ProxyUse* use) {
  auto parts = SplitUrl(url);
  if (!parts.ok()) return Error{"invalid URL \"" + std::string(url) + "\": " + parts.error().text};
  const std::string& scheme = parts.value().scheme;
  const std::string& host = parts.value().host;
  const std::string& port = parts.value().port;

  std::string value;
  std::string_view variable;
  if (scheme == "https") {
    value = FirstSet(env, {"HTTPS_PROXY", "https_proxy"}, &variable);
  } else if (scheme == "http") {
    value = FirstSet(env, {"HTTP_PROXY", "http_proxy"}, &variable);
  }
  if (value.empty()) return std::optional<std::string>();
  auto proxy = NormaliseProxy(value);
  if (!proxy.ok()) return proxy.error();
  if (scheme == "http" && !env("REQUEST_METHOD").empty()) {
    return Error{"refusing to use HTTP_PROXY value in CGI environment"};
  }

  std::optional<IPAddr> ip = IPAddr::Parse(host);
  if (host == "localhost" || (ip && ip->IsLoopback())) return std::optional<std::string>();
  if (Excluded(ParseNoProxy(FirstSet(env, {"NO_PROXY", "no_proxy"})), host, ip, port)) {
    return std::optional<std::string>();
  }
  if (use != nullptr) *use = ProxyUse{std::string(variable), value};
  return std::optional<std::string>(proxy.value());
}

}  // namespace vk
