#include <string>
#include <utility>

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
  const std::string base = BaseAddress(addr);
  ProbeHooks hooks = MakeProbeHooks(base, addr.ip, state, done);
  ExchangeRequest req;
  req.url = base;
  req.local = intfAddr;
  req.settings = CurrentProbeSettings();
  req.env = ProxyEnv::FromProcess();
  req.onStart = std::move(hooks.onStart);
  req.onDone = std::move(hooks.onDone);
  StartExchange(std::move(req));
}

}  // namespace vk
