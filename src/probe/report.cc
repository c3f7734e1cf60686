#include "probe/report.h"

#include "common/console.h"

namespace vk {

void ReportProbeOutcome(const ProbeOutcome& outcome, RunFlags flags, const Console& console,
                        ProbeNewsSink* probeNews, const IPAddr& ip, const std::string& base) {
  if (outcome.ok() && flags.info) console.Println("Found device:       ", ip);
  if (!outcome.ok() && (flags.info || flags.verbose)) {
    console.Println("Found device:        ", ip,
                    " - unable to talk to it:", outcome.result.error());
  }
  if (!flags.info && probeNews != nullptr) {
    probeNews->Tell(ProbeNews{.page = PageAddress(base), .ended = true, .answered = outcome.ok()});
  }
}

std::string PageAddress(const std::string& base) {
  return base + "/DISCOVER.html";
}

ProbeHooks MakeProbeHooks(const std::string& base, const IPAddr& ip, const RunState& state,
                          ProbeEnds& done) {
  const RunFlags flags = state.flags;
  const bool verbose = flags.verbose;
  ProbeNewsSink* probeNews = state.probeNews;
  const Console* console = &state.console;  // the state outlives its probes
  ProbeHooks hooks;
  hooks.onStart = [verbose, console, base] {
    if (verbose) console->Println("Attempting to connect to", base);
  };
  hooks.onDone = [flags, console, probeNews, ip, base, &done](ProbeOutcome outcome) {
    ReportProbeOutcome(outcome, flags, *console, probeNews, ip, base);
    done.Post();  // the probe's last action: the spawner may end right after taking it
  };
  return hooks;
}

}  // namespace vk
