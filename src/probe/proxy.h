#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "probe/outcome.h"

namespace vk {

// Looks up one environment variable by name; an empty text means the variable is unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The proxy variables of the environment, copied at one moment so that a probe's choices stay
// consistent for the whole of its exchange and the engine never reads the environment.
class ProxyEnv {
 public:
  // Reads HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, NO_PROXY, no_proxy and
  // REQUEST_METHOD from the process environment.
  static ProxyEnv FromProcess();
  // Builds a snapshot from lookup (tests give a table); lookup is only used during the call.
  static ProxyEnv From(const EnvLookup& lookup);

  // The copied value of name, empty when unset or not one of the proxy variables.
  std::string Get(std::string_view name) const;

  // name as the environment spells the variable it found (on Windows, whose names are found
  // whatever their case, "http_proxy" for HTTP_PROXY when that is how it was set); name itself
  // when unset, not one of the proxy variables, or from a table.
  std::string Spelling(std::string_view name) const;

 private:
  std::array<std::string, 7> values_;
  std::array<std::string, 7> spellings_;  // empty: as named
};

// Chooses how a request to url travels, in the manner of the common environment convention:
// HTTP_PROXY (then http_proxy) for http URLs, HTTPS_PROXY (then https_proxy) for https URLs, no
// proxy for any other scheme, for "localhost" and loopback addresses, and for hosts that
// NO_PROXY (then no_proxy) excludes. Returns the proxy URL (a value without scheme means
// "http://"), or nullopt for a direct connection. Errors: an HTTP_PROXY value while
// REQUEST_METHOD is set (a CGI program must not trust a "Proxy:" request header turned into
// HTTP_PROXY), a proxy value that is not a usable URL, and a url that does not parse. When a proxy
// is chosen and use is given, *use is set to the variable that named it (as spelled in env) and
// its value as given; otherwise *use is left alone. Pure: reads nothing but its arguments.
Result<std::optional<std::string>> ProxyForURL(const EnvLookup& env, std::string_view url,
                                               ProxyUse* use = nullptr);

}  // namespace vk
