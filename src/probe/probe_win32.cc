#include <string>
#include <utility>

#include "probe/base_address.h"
#include "probe/probe.h"
#include "probe/proxy.h"
#include "probe/report.h"
#include "probe/winhttp_win32.h"

namespace vk {

void ProbeGlobalInit() {
  // Nothing to prepare on Windows: WinHTTP needs no global set-up, writes to a closed connection
  // raise no signal, and there is no descriptor limit to raise.
}

void CheckAndLaunchHost(const Endpoint& addr, const Endpoint& intfAddr, launcherState& state,
                        Chan<bool>& done) {
  const std::string base = BaseAddress(addr);
  ProbeHooks hooks = MakeProbeHooks(base, addr.ip, state, done);
  WinHttpJob job;
  // WinHTTP cannot bind a local address: the system chooses it. For an IPv6 link-local device
  // the URL carries the link's interface index, so the request still leaves on that link.
  job.url = RequestURL(base, addr, intfAddr);
  job.settings = CurrentProbeSettings();
  job.env = ProxyEnv::FromProcess();
  job.onStart = std::move(hooks.onStart);
  job.onDone = std::move(hooks.onDone);
  StartWinHttpExchange(std::move(job));
}

void CheckAndLaunchHosts(std::span<const ProbeTarget> targets, launcherState& state,
                         Chan<bool>& done) {
  // The worker pool takes its jobs one by one; each hand-over is a short queue operation.
  for (const ProbeTarget& t : targets) CheckAndLaunchHost(t.addr, t.intfAddr, state, done);
}

}  // namespace vk
