#include "probe/probe.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/tcp.h"
#include "probe/base_address.h"
#include "probe/engine.h"
#include "probe/report.h"

namespace vk {

void ProbeGlobalInit() { (void)PrepareProcessForConnections(); }

void StartProbes(std::span<const ProbeTarget> targets, ProbeSink& sink, ProbeEngine& engine,
                 RunFlags flags, const Console& console, const ProbeSettings& settings,
                 ProxyEnv env) {
  if (targets.empty()) return;
  for (const ProbeTarget& t : targets) sink.Started(t);
  // Only the targets are copied here; the requests are built at the engine's next turn, so a
  // reader in a burst of replies goes back to its socket at once. The batch's probes share one
  // copy of the console.
  auto lines = std::make_shared<const Console>(console);
  engine.Start(targets.size(),
               [targets = std::vector<ProbeTarget>(targets.begin(), targets.end()), settings,
                env = std::move(env), flags, lines, &sink](size_t i) {
                 const ProbeTarget& t = targets[i];
                 std::string base = BaseAddress(t.addr);
                 ExchangeRequest req;
                 req.url = base;
                 req.local = t.localEnd;
                 req.settings = settings;
                 req.env = env;
                 req.onStart = [verbose = flags.verbose, lines, base] {
                   if (verbose) lines->Println("Attempting to connect to", base);
                 };
                 req.onDone = [flags, lines, t, &sink](ProbeOutcome outcome) {
                   const std::string cause =
                       flags.info && !outcome.ok() ? sink.InfoCause(t, outcome) : std::string();
                   ReportProbeOutcome(outcome, flags, *lines, t.addr.ip, cause);
                   sink.Ended(t, outcome);  // the probe's last action
                 };
                 return req;
               });
}

void StartProbes(std::span<const ProbeTarget> targets, ProbeSink& sink, ProbeEngine& engine,
                 RunFlags flags, const Console& console) {
  if (targets.empty()) return;
  // The proxy variables are taken now, once for the batch.
  StartProbes(targets, sink, engine, flags, console, ProbeSettings{}, ProxyEnv::FromProcess());
}

}  // namespace vk
