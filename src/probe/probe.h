#pragma once

#include <chrono>
#include <span>

#include "common/console.h"
#include "common/run_flags.h"
#include "probe/proxy.h"
#include "probe/sink.h"

namespace vk {

// Time limits of a probe's HTTP client; the defaults are the run's.
struct ProbeSettings {
  std::chrono::milliseconds overall{10000};  // connect, request, redirects, response headers
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds keepAlive{30000};  // TCP keep-alive idle time and interval
};

class ProbeEngine;

// Process-wide set-up, once at start before any probe: ignores SIGPIPE and raises the soft
// open-files limit to the hard limit (a burst of probes needs more descriptors than the usual
// 1024). The HTTP library is set up by the search's engine, once its find requests are out.
// Failures are ignored; nothing is printed.
void ProbeGlobalInit();

// Starts one probe per target, in their order, each as an exchange of engine, and returns at
// once, with one hand-over for all of them (a burst of replies costs the engine one turn).
// Each probe's start is told to sink before this returns. A probe connects from its localEnd
// (absent IP: the system chooses) under settings, routes its requests by the proxy variables
// env, prints its lines on console as flags ask (ReportProbeOutcome, and with -v "Attempting to
// connect to" when its exchange gets its turn), and as its last action tells sink its end with
// its outcome; sink must outlive it.
void StartProbes(std::span<const ProbeTarget> targets, ProbeSink& sink, ProbeEngine& engine,
                 RunFlags flags, const Console& console, const ProbeSettings& settings,
                 ProxyEnv env);

// The run's probes: StartProbes with the default settings and the proxy variables of the process
// environment as they are at this call.
void StartProbes(std::span<const ProbeTarget> targets, ProbeSink& sink, ProbeEngine& engine,
                 RunFlags flags, const Console& console);

}  // namespace vk
