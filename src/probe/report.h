#pragma once

#include <functional>
#include <string>

#include "common/console.h"
#include "common/error.h"
#include "common/ip.h"
#include "common/run_state.h"
#include "probe/failed_probe.h"
#include "probe/outcome.h"
#include "probe/probe.h"

namespace vk {

// What one probe tells when its exchange with the device at ip (base address base) has ended:
// with flags.info the success or failure line on console; otherwise its end, with the page
// address when the device answered, is told to *probeNews (when set), and a failure prints only
// with flags.verbose. With flags.info, causeSuffix follows the failure line's reason.
void ReportProbeOutcome(const ProbeOutcome& outcome, RunFlags flags, const Console& console,
                        ProbeNewsSink* probeNews, const IPAddr& ip, const std::string& base,
                        const std::string& causeSuffix = "");

// The page address of the device whose base address is base.
std::string PageAddress(const std::string& base);

// The two moments of one probe that it reports: when its exchange gets its turn and when it ends.
struct ProbeHooks {
  std::function<void()> onStart;            // the verbose "Attempting to connect to" line
  std::function<void(ProbeOutcome)> onDone;  // ReportProbeOutcome, then done.Post() last
};

// The hooks for the probe of target (base address base); the run flags and probeNews are copied
// from state now, as they are fixed for the run, and the probe prints on state.console. A failed
// probe is told to *failures (when set) first, and its -i line ends with what that returns.
// state, done and failures must outlive the probe.
ProbeHooks MakeProbeHooks(const std::string& base, const ProbeTarget& target, const RunState& state,
                          ProbeEnds& done, ProbeFailureSink* failures = nullptr);

}  // namespace vk
