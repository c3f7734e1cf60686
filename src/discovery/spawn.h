#pragma once

#include <functional>
#include <span>

#include "common/chan.h"
#include "common/ip.h"
#include "common/launcher_state.h"
#include "probe/probe.h"

namespace vk {

// Starts a probe task for a current device; the real one is CheckAndLaunchHost.
using ProbeStarter = std::function<void(const Endpoint& addr, const Endpoint& intfAddr,
                                        launcherState& state, Chan<bool>& done)>;

// Starts one probe per target, in order, and returns at once: the real probes are handed over
// together (CheckAndLaunchHosts), an installed test starter is called once per target. Each
// probe posts exactly one message on done when it ends.
void StartProbes(std::span<const ProbeTarget> targets, launcherState& state, Chan<bool>& done);

// Replaces the probe starter (tests record probes instead of making HTTP requests); nullptr
// restores CheckAndLaunchHost. Not to be called while a search runs.
void SetProbeStarterForTest(ProbeStarter starter);

}  // namespace vk
