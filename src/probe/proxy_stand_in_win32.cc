// Stand-in for the proxy choice on Windows until the shared implementation builds without
// libcurl: the same variables, the same precedence, localhost and loopback always direct, and
// NO_PROXY entries "*", host names (with their subdomains) and literal addresses.

#include <cctype>
#include <cstdlib>

#include "common/ip.h"
#include "probe/proxy.h"

namespace vk {
namespace {

constexpr std::array<const char*, 7> kProxyVars = {"HTTP_PROXY",    "http_proxy", "HTTPS_PROXY",
                                                   "https_proxy",   "NO_PROXY",   "no_proxy",
                                                   "REQUEST_METHOD"};

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string FirstSet(const EnvLookup& env, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    std::string v = env(n);
    if (!v.empty()) return v;
  }
  return {};
}

// Scheme and host (lower case, IPv6 without brackets or zone) of an absolute URL.
bool SplitURL(std::string_view url, std::string& scheme, std::string& host) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = Lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = Lower(rest.substr(1, close - 1));
    size_t pct = host.find('%');
    if (pct != std::string::npos) host.resize(pct);
  } else {
    host = Lower(rest.substr(0, rest.find(':')));
  }
  return !host.empty();
}

bool Excluded(std::string_view list, const std::string& host) {
  auto ip = IPAddr::Parse(host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = Lower(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) {
      entry.erase(0, 1);
    }
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) {
      entry.pop_back();
    }
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (ip) {
      auto e = IPAddr::Parse(entry);
      if (e && e->String() == ip->String()) return true;
      continue;
    }
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.front() == '.') {
      if (host.ends_with(entry) || host == entry.substr(1)) return true;
    } else if (host == entry || host.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::FromProcess() {
  return From([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  });
}

ProxyEnv ProxyEnv::From(const EnvLookup& lookup) {
  ProxyEnv e;
  for (size_t i = 0; i < kProxyVars.size(); i++) e.values_[i] = lookup(kProxyVars[i]);
  return e;
}

std::string ProxyEnv::Get(std::string_view name) const {
  for (size_t i = 0; i < kProxyVars.size(); i++) {
    if (name == kProxyVars[i]) return values_[i];
  }
  return {};
}

Result<std::optional<std::string>> ProxyForURL(const EnvLookup& env, std::string_view url) {
  std::string scheme, host;
  if (!SplitURL(url, scheme, host)) return Error{"invalid URL \"" + std::string(url) + "\""};
  std::string value;
  if (scheme == "https") {
    value = FirstSet(env, {"HTTPS_PROXY", "https_proxy"});
  } else if (scheme == "http") {
    value = FirstSet(env, {"HTTP_PROXY", "http_proxy"});
  }
  if (value.empty()) return std::optional<std::string>();
  if (value.find("://") == std::string::npos) value = "http://" + value;
  if (scheme == "http" && !env("REQUEST_METHOD").empty()) {
    return Error{"refusing to use HTTP_PROXY value in CGI environment"};
  }
  auto ip = IPAddr::Parse(host);
  if (host == "localhost" || (ip && ip->IsLoopback())) return std::optional<std::string>();
  if (Excluded(FirstSet(env, {"NO_PROXY", "no_proxy"}), host)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(value);
}

}  // namespace vk
