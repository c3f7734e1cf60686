#pragma once

#include <chrono>
#include <span>
#include <string>

#include "common/chan.h"
#include "common/ip.h"
#include "common/launcher_state.h"

namespace vk {

// Time limits of a probe's HTTP client; the defaults are the product's, tests shorten them.
struct ProbeSettings {
  std::chrono::milliseconds overall{10000};  // connect, request, redirects, response headers
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds keepAlive{30000};  // TCP keep-alive idle time and interval
};

// What a probe that reached its overall limit reports, whatever it was doing then (resolving,
// connecting, waiting for the answer): one text for every phase and both platforms.
std::string ProbeTimeoutText(const ProbeSettings& settings);

// Process-wide set-up, once at start on the initial thread before any probe: ignores SIGPIPE,
// raises the soft open-files limit to the hard limit (a burst of probes needs more descriptors
// than the usual 1024) and starts the network thread, where the HTTP library initialises while
// the search starts. Failures are ignored; nothing is printed.
void ProbeGlobalInit();

// Replaces the settings for probes started later; call before a search, not during one.
void SetProbeSettings(const ProbeSettings& settings);

// The settings a probe starting now uses; any thread.
ProbeSettings CurrentProbeSettings();

// Starts one probe of the device that replied from addr, as a task of its own, and returns at
// once. The connection's local end is intfAddr (absent IP: the system chooses). The probe prints,
// hands the page address to *state.hostCh without waiting (parked until taken), and as its last
// action posts true on done; state and done must outlive it (its spawner takes done's message
// before either ends).
void CheckAndLaunchHost(const Endpoint& addr, const Endpoint& intfAddr, launcherState& state,
                        Chan<bool>& done);

// One device to probe: the address its reply came from, and the local end for the connection.
struct ProbeTarget {
  Endpoint addr;
  Endpoint intfAddr;
};

// Starts one probe per target, in their order, each as CheckAndLaunchHost would, with one
// hand-over for all of them (a burst of replies wakes the network side once per batch).
void CheckAndLaunchHosts(std::span<const ProbeTarget> targets, launcherState& state,
                         Chan<bool>& done);

}  // namespace vk
