#include "probe/report.h"

#include "common/console.h"

namespace vk {

void ReportProbeOutcome(const ProbeOutcome& outcome, RunFlags flags, const Console& console,
                        ProbeNewsSink* probeNews, const IPAddr& ip, const std::string& base,
                        const std::string& causeSuffix) {
  if (outcome.ok() && flags.info) console.Println("Found device:       ", ip);
  if (!outcome.ok() && (flags.info || flags.verbose)) {
    console.Println("Found device:        ", ip, " - unable to talk to it:",
                    outcome.result.error().text + (flags.info ? causeSuffix : ""));
  }
  if (!flags.info && probeNews != nullptr) {
    probeNews->Tell(ProbeNews{.page = PageAddress(base), .ended = true, .answered = outcome.ok()});
  }
}

std::string PageAddress(const std::string& base) {
  return base + "/DISCOVER.html";
}

ProbeHooks MakeProbeHooks(const std::string& base, const ProbeTarget& target, const RunState& state,
                          ProbeEnds& done, ProbeFailureSink* failures) {
  const RunFlags flags = state.flags;
  const bool verbose = flags.verbose;
  ProbeNewsSink* probeNews = state.probeNews;
  const Console* console = &state.console;  // the state outlives its probes
  ProbeHooks hooks;
  hooks.onStart = [verbose, console, base] {
    if (verbose) console->Println("Attempting to connect to", base);
  };
  hooks.onDone = [flags, console, probeNews, device = target.addr,
                  interfaceIndex = target.interfaceIndex, base, &done,
                  failures](ProbeOutcome outcome) {
    std::string causeSuffix;
    if (!outcome.ok() && failures != nullptr) {
      causeSuffix = failures->Take(FailedProbe{device, interfaceIndex, outcome});
    }
    ReportProbeOutcome(outcome, flags, *console, probeNews, device.ip, base, causeSuffix);
    done.Post();  // the probe's last action: the spawner may end right after taking it
  };
  return hooks;
}

}  // namespace vk
