#include "probe/report.h"

#include "common/console.h"

namespace vk {

void ReportProbeOutcome(const Result<int>& outcome, bool bInfo, bool bVerbose,
                        const Console& console, Chan<std::string>* hostCh, const IPAddr& ip,
                        const std::string& base) {
  if (outcome.ok()) {
    if (bInfo) {
      console.Println("Found device:       ", ip);
    } else if (hostCh != nullptr) {
      hostCh->Post(base + "/DISCOVER.html");
    }
    return;
  }
  if (bInfo || bVerbose) {
    console.Println("Found device:        ", ip, " - unable to talk to it:", outcome.error());
  }
}

ProbeHooks MakeProbeHooks(const std::string& base, const IPAddr& ip, const launcherState& state,
                          Chan<bool>& done) {
  const bool bInfo = state.bInfo;
  const bool bVerbose = state.bVerbose;
  Chan<std::string>* hostCh = state.hostCh;
  const Console* console = &state.console;  // the state outlives its probes
  ProbeHooks hooks;
  hooks.onStart = [bVerbose, console, base] {
    if (bVerbose) console->Println("Attempting to connect to", base);
  };
  hooks.onDone = [bInfo, bVerbose, console, hostCh, ip, base, &done](Result<int> outcome) {
    ReportProbeOutcome(outcome, bInfo, bVerbose, *console, hostCh, ip, base);
    done.Post(true);  // the probe's last action: the spawner may end right after taking it
  };
  return hooks;
}

}  // namespace vk
