#include "probe/probe.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/tcp.h"
#include "probe/base_address.h"
#include "probe/engine.h"
#include "probe/report.h"

namespace vk {

void ProbeGlobalInit() { (void)PrepareProcessForConnections(); }

void CheckAndLaunchHosts(std::span<const ProbeTarget> targets, RunState& state, ProbeEnds& done,
                         ProbeEngine& engine, const ProbeSettings& settings, ProxyEnv env,
                         ProbeFailureSink* failures) {
  if (targets.empty()) return;
  if (!state.flags.info && state.probeNews != nullptr) {
    for (const ProbeTarget& t : targets) {
      state.probeNews->Tell(ProbeNews{.page = PageAddress(BaseAddress(t.addr))});
    }
  }
  // Only the targets are copied here; the requests are built at the engine's next turn, so a
  // reader in a burst of replies goes back to its socket at once.
  engine.Start(targets.size(),
                 [targets = std::vector<ProbeTarget>(targets.begin(), targets.end()), settings,
                  env = std::move(env), &state, &done, failures](size_t i) {
                   const ProbeTarget& t = targets[i];
                   const std::string base = BaseAddress(t.addr);
                   ProbeHooks hooks = MakeProbeHooks(base, t, state, done, failures);
                   ExchangeRequest req;
                   req.url = base;
                   req.local = t.localEnd;
                   req.settings = settings;
                   req.env = env;
                   req.onStart = std::move(hooks.onStart);
                   req.onDone = std::move(hooks.onDone);
                   return req;
                 });
}

void CheckAndLaunchHosts(std::span<const ProbeTarget> targets, RunState& state, ProbeEnds& done,
                         ProbeEngine& engine, ProbeFailureSink* failures) {
  if (targets.empty()) return;
  // The proxy variables are taken now, once for the batch.
  CheckAndLaunchHosts(targets, state, done, engine, ProbeSettings{}, ProxyEnv::FromProcess(),
                      failures);
}

}  // namespace vk
