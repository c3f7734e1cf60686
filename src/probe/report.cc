#include "probe/report.h"

#include "common/console.h"

namespace vk {

void ReportProbeOutcome(const Result<int>& outcome, bool info, bool verbose, const Console& console,
                        Chan<std::string>* hostCh, const IPAddr& ip, const std::string& base) {
  if (outcome.ok()) {
    if (info) {
      console.Println("Found device:       ", ip);
    } else if (hostCh != nullptr) {
      hostCh->Post(base + "/DISCOVER.html");
    }
    return;
  }
  if (info || verbose) {
    console.Println("Found device:        ", ip, " - unable to talk to it:", outcome.error());
  }
}

ProbeHooks MakeProbeHooks(const std::string& base, const IPAddr& ip, const RunState& state,
                          ProbeEnds& done) {
  const bool info = state.info;
  const bool verbose = state.verbose;
  Chan<std::string>* hostCh = state.hostCh;
  const Console* console = &state.console;  // the state outlives its probes
  ProbeHooks hooks;
  hooks.onStart = [verbose, console, base] {
    if (verbose) console->Println("Attempting to connect to", base);
  };
  hooks.onDone = [info, verbose, console, hostCh, ip, base, &done](Result<int> outcome) {
    ReportProbeOutcome(outcome, info, verbose, *console, hostCh, ip, base);
    done.Post();  // the probe's last action: the spawner may end right after taking it
  };
  return hooks;
}

}  // namespace vk
