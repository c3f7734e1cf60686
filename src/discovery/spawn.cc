/*
 * Holds one process-wide starter, empty until one is installed, that decides how a batch of probe
 * targets goes out.
 */
#include "discovery/spawn.h"

#include <utility>

namespace vk {
namespace {

ProbeStarter& Starter() {
  static ProbeStarter starter;
  return starter;
}

}  // namespace

void StartProbes(std::span<const ProbeTarget> targets, launcherState& state, Chan<bool>& done) {
  // With no targets nothing is posted on done, so no message may be awaited.
  if (targets.empty()) return;
  if (Starter()) {
    for (const ProbeTarget& t : targets) Starter()(t.addr, t.intfAddr, state, done);
    return;
  }
  CheckAndLaunchHosts(targets, state, done);
}

void SetProbeStarterForTest(ProbeStarter starter) {
  Starter() = std::move(starter);
}

}  // namespace vk
