#include <string>
#include <utility>
#include <vector>

#include "probe/base_address.h"
#include "probe/engine.h"
#include "probe/probe.h"
#include "probe/report.h"

namespace vk {

void ProbeGlobalInit() {
  StartNetworkLoop();
}

void CheckAndLaunchHost(const Endpoint& addr, const Endpoint& intfAddr, launcherState& state,
                        Chan<bool>& done) {
  const ProbeTarget target{addr, intfAddr};
  CheckAndLaunchHosts(std::span(&target, 1), state, done);
}

void CheckAndLaunchHosts(std::span<const ProbeTarget> targets, launcherState& state,
                         Chan<bool>& done) {
  if (targets.empty()) return;
  // Only the targets are copied here; the requests are built on the network thread, so a reader
  // in a burst of replies goes back to its socket at once. Settings and proxy variables are
  // taken now, once for the batch.
  StartExchanges(
      targets.size(),
      [targets = std::vector<ProbeTarget>(targets.begin(), targets.end()),
       settings = CurrentProbeSettings(), env = ProxyEnv::FromProcess(), &state, &done](size_t i) {
        const ProbeTarget& t = targets[i];
        const std::string base = BaseAddress(t.addr);
        ProbeHooks hooks = MakeProbeHooks(base, t.addr.ip, state, done);
        ExchangeRequest req;
        req.url = base;
        req.local = t.intfAddr;
        req.settings = settings;
        req.env = env;
        req.onStart = std::move(hooks.onStart);
        req.onDone = std::move(hooks.onDone);
        return req;
      });
}

}  // namespace vk
