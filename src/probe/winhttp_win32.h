#pragma once

// The Windows probe's HTTP exchange over WinHTTP; used by probe_win32.cc and its tests.

#include <string>

#include "common/error.h"
#include "common/ip.h"
#include "probe/probe.h"
#include "probe/proxy.h"

namespace vk {

// An exchange makes at most this many requests; a redirect beyond the last ends it with an error
// rather than following a loop.
inline constexpr int kMaxRequestsPerExchange = 10;

// The address a probe's first request goes to: base (the device's base address) with, for an
// IPv6 link-local device, the numeric interface index of its link as the URL zone
// ("http://[fe80::1%252]:22091"), so the request leaves on the link the reply came from. The zone
// is the reply's own (addr.zone), else the local end's (local.zone); base as it is otherwise.
std::string RequestURL(const std::string& base, const Endpoint& addr, const Endpoint& local);

// The absolute URL a Location value names for a response from base (RFC 3986 reference
// resolution, fragment dropped). Errors: a base that is not an absolute http or https URL, and a
// target whose scheme is not http or https (such a redirect is never followed).
Result<std::string> ResolveLocation(const std::string& base, const std::string& location);

// One GET exchange on its own WinHTTP session, on the calling thread: the final response's
// status code once its headers are in (the body is never read), or the error that ended it.
// Redirects (301, 302, 303, 307, 308 with a Location) are followed by hand, at most
// kMaxRequestsPerExchange requests in all; no cookies are kept; each request's proxy comes from
// ProxyForURL over env. settings.overall bounds the whole exchange; the local address is the
// system's choice (WinHTTP cannot bind one).
Result<int> RunWinHttpExchange(const std::string& url, const ProbeSettings& settings,
                               const ProxyEnv& env);

}  // namespace vk
