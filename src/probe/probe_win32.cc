#include <string>

#include "common/console.h"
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
  // bInfo, bVerbose and hostCh are fixed for the run, so the probe copies them now.
  const bool bInfo = state.bInfo;
  const bool bVerbose = state.bVerbose;
  Chan<std::string>* hostCh = state.hostCh;
  const std::string base = BaseAddress(addr);
  const IPAddr ip = addr.ip;
  WinHttpJob job;
  // WinHTTP cannot bind a local address: the system chooses it. For an IPv6 link-local device
  // the URL carries the link's interface index, so the request still leaves on that link.
  job.url = RequestURL(base, addr, intfAddr);
  job.settings = CurrentProbeSettings();
  job.env = ProxyEnv::FromProcess();
  job.onStart = [bVerbose, base] {
    if (bVerbose) Println("Attempting to connect to", base);
  };
  job.onDone = [bInfo, bVerbose, hostCh, ip, base, &done](Result<int> outcome) {
    ReportProbeOutcome(outcome, bInfo, bVerbose, hostCh, ip, base);
    done.Post(true);  // the probe's last action: the spawner may end right after taking it
  };
  StartWinHttpExchange(std::move(job));
}

}  // namespace vk
