#include "discovery/spawn.h"

#include <utility>

#include "probe/probe.h"

namespace vk {
namespace {

ProbeStarter& Starter() {
  static ProbeStarter starter;
  return starter;
}

}  // namespace

void StartProbe(const Endpoint& addr, const Endpoint& intfAddr, launcherState& state,
                Chan<bool>& done) {
  if (Starter()) {
    Starter()(addr, intfAddr, state, done);
    return;
  }
  CheckAndLaunchHost(addr, intfAddr, state, done);
}

void SetProbeStarterForTest(ProbeStarter starter) {
  Starter() = std::move(starter);
}

}  // namespace vk
