#pragma once

#include <chrono>
#include <span>

#include "common/ip.h"
#include "common/run_state.h"
#include "probe/failed_probe.h"
#include "probe/proxy.h"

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

// One device to probe: the address its reply came from, the local end for the connection, and
// the index of the interface the reply came in on (0: not known).
struct ProbeTarget {
  Endpoint addr;
  Endpoint localEnd;
  int interfaceIndex = 0;
};

// Starts one probe per target, in their order, each as an exchange of engine, and returns at
// once, with one hand-over for all of them (a burst of replies costs the engine one turn).
// A probe connects from its localEnd (absent IP: the system chooses) under settings, routes its
// requests by the proxy variables env, prints, and as its last action posts on done; state and
// done must outlive it (its spawner learns of that post before either ends). Without -i each
// probe's start is posted on *state.probeNews before this returns, and its end with or without
// its page (ReportProbeOutcome) later, both without waiting. A probe that fails is told to
// *failures (when set) before its line prints; failures must outlive the probes.
void CheckAndLaunchHosts(std::span<const ProbeTarget> targets, RunState& state, ProbeEnds& done,
                         ProbeEngine& engine, const ProbeSettings& settings, ProxyEnv env,
                         ProbeFailureSink* failures = nullptr);

// The run's probes: CheckAndLaunchHosts with the default settings and the proxy variables of the
// process environment as they are at this call.
void CheckAndLaunchHosts(std::span<const ProbeTarget> targets, RunState& state, ProbeEnds& done,
                         ProbeEngine& engine, ProbeFailureSink* failures = nullptr);

}  // namespace vk
