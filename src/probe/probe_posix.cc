#include "probe/probe.h"

namespace vk {

void ProbeGlobalInit() {}
void SetProbeSettings(const ProbeSettings&) {}
void CheckAndLaunchHost(const Endpoint&, const Endpoint&, launcherState&, Chan<bool>& done) {
  done.Post(true);
}

}  // namespace vk
