#include <mutex>
#include <string>

#include "common/console.h"
#include "probe/base_address.h"
#include "probe/engine.h"
#include "probe/probe.h"
#include "probe/report.h"

namespace vk {

void ProbeGlobalInit() {
  StartNetworkLoop();
}

void CheckAndLaunchHost(const Endpoint& addr, const Endpoint& intfAddr, launcherState& state,
                        Chan<bool>& done) {
  std::string base = BaseAddress(addr);
  // bInfo, bVerbose and hostCh are fixed for the run, so the probe copies them now.
  const bool bInfo = state.bInfo;
  const bool bVerbose = state.bVerbose;
  Chan<std::string>* hostCh = state.hostCh;
  const IPAddr ip = addr.ip;

  ExchangeRequest req;
  req.url = base;
  req.local = intfAddr;
  req.settings = CurrentProbeSettings();
  req.env = ProxyEnv::FromProcess();
  req.onStart = [bVerbose, base] {
    if (bVerbose) Println("Attempting to connect to", base);
  };
  req.onDone = [bInfo, bVerbose, hostCh, ip, base, &done](Result<int> outcome) {
    ReportProbeOutcome(outcome, bInfo, bVerbose, hostCh, ip, base);
    done.Post(true);  // the probe's last action: the spawner may end right after taking it
  };
  StartExchange(std::move(req));
}

}  // namespace vk
