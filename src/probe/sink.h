#pragma once

#include <string>

#include "common/ip.h"
#include "probe/outcome.h"

namespace vk {

// One device to probe: the address its reply came from, the local end for the connection, and
// the interface its reply came in on as the reader of that reply knew it (0: unknown; the probe
// only hands it back).
struct ProbeTarget {
  Endpoint addr;
  Endpoint localEnd;
  int interfaceIndex = 0;
};

// Where a probe tells the loop that started it of itself, never waiting: once that it started
// (when it was handed over), and once that it ended, with its outcome, as its last action. The
// one that hands it to a probe keeps it alive until that end.
class ProbeSink {
 public:
  virtual void Started(const ProbeTarget& target) = 0;
  virtual void Ended(const ProbeTarget& target, const ProbeOutcome& outcome) = 0;
  // What the -i line of target's probe, which failed with outcome, adds after its reason: " - "
  // and the cause with its remedy where the sink knows one, empty otherwise. Asked with -i only,
  // just before Ended.
  virtual std::string InfoCause(const ProbeTarget& target, const ProbeOutcome& outcome) {
    (void)target;
    (void)outcome;
    return {};
  }

 protected:
  ~ProbeSink() = default;
};

}  // namespace vk
