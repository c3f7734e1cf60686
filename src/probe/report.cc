#include "probe/report.h"

#include "common/console.h"

namespace vk {

void ReportProbeOutcome(const Result<int>& outcome, bool bInfo, bool bVerbose,
                        Chan<std::string>* hostCh, const IPAddr& ip, const std::string& base) {
  if (outcome.ok()) {
    if (bInfo) {
      Println("Found device:       ", ip);
    } else if (hostCh != nullptr) {
      hostCh->Post(base + "/DISCOVER.html");
    }
    return;
  }
  if (bInfo || bVerbose) {
    Println("Found device:        ", ip, " - unable to talk to it:", outcome.error());
  }
}

ProbeHooks MakeProbeHooks(const std::string& base, const IPAddr& ip, const launcherState& state,
                          Chan<bool>& done) {
  const bool bInfo = state.bInfo;
  const bool bVerbose = state.bVerbose;
  Chan<std::string>* hostCh = state.hostCh;
  ProbeHooks hooks;
  hooks.onStart = [bVerbose, base] {
    if (bVerbose) Println("Attempting to connect to", base);
  };
  hooks.onDone = [bInfo, bVerbose, hostCh, ip, base, &done](Result<int> outcome) {
    ReportProbeOutcome(outcome, bInfo, bVerbose, hostCh, ip, base);
    done.Post(true);  // the probe's last action: the spawner may end right after taking it
  };
  return hooks;
}

}  // namespace vk
