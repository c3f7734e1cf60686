#pragma once

// The parts of an absolute URL that the proxy choice looks at, as libcurl's URL parser reads them.

#include <string>
#include <string_view>

#include "common/error.h"

namespace vk {

// Scheme, host and port of an absolute URL. A "file:" URL is outside this contract: libcurl
// gives it no host; the proxy choice never looks past its scheme.
struct UrlParts {
  std::string scheme;  // lower case
  // Never empty; lower case and percent-decoded; a numeric IPv4 host in dotted-quad form ("127.1"
  // and "0x7f.0.0.1" give "127.0.0.1"); an IPv6 literal without brackets and zone, in any of its
  // text forms (compare it as an address).
  std::string host;
  // Decimal without leading zeros; when the URL names none, "80" for http, "443" for https,
  // else empty.
  std::string port;
};

// Splits an absolute URL "scheme://[userinfo@]host[:port][/path][?query][#fragment]"; a text
// without a scheme is an error (a caller that allows one adds it first). Errors carry libcurl's
// short description of the fault, e.g. "Bad IPv6 address" or "No host part in the URL". Pure.
Result<UrlParts> SplitUrl(std::string_view url);

}  // namespace vk
