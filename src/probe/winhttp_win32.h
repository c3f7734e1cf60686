#pragma once

// The Windows probe's HTTP exchange over WinHTTP; used by probe_win32.cc and its tests.

#include <functional>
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

// Worker threads the Windows probe runs its exchanges on, at most. WinHTTP's calls block, so
// each running exchange holds a thread; devices answer in milliseconds, so this many at once
// drain a burst of thousands of replies within seconds while the process stays under a hundred
// threads. Workers stuck in a call that outlives its deadline are replaced, up to a fixed number.
inline constexpr int kWinHttpWorkers = 64;

// One GET exchange, as the Windows probe hands it to its workers.
struct WinHttpJob {
  std::string url;
  ProbeSettings settings;  // time limits; settings.overall runs from the hand-over
  ProxyEnv env;            // proxy variables, read when the probe was started
  // Called once when the exchange gets its turn, on a worker (or on the watchdog thread when its
  // limit passed while it waited); before onDone.
  std::function<void()> onStart;
  // Called exactly once, on a worker or the watchdog thread, by the deadline at the latest: the
  // final response's status code, or the error that ended the exchange.
  std::function<void(Result<int>)> onDone;
};

// Queues one GET exchange and returns at once; thread-safe. Workers start on first use and live
// as long as the process. Redirects (301, 302, 303, 307, 308 with a Location) are followed by
// hand, at most kMaxRequestsPerExchange requests in all; no cookies are kept; each request's
// proxy comes from ProxyForURL over env; the body is never read; the local address is the
// system's choice (WinHTTP cannot bind one). At settings.overall after this call the exchange
// ends with the timeout error, whether it waited, was connecting or was waiting for an answer.
void StartWinHttpExchange(WinHttpJob job);

// StartWinHttpExchange, waiting on the calling thread for its outcome.
Result<int> RunWinHttpExchange(const std::string& url, const ProbeSettings& settings,
                               const ProxyEnv& env);

}  // namespace vk
