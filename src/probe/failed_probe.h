#pragma once

#include <string>

#include "common/ip.h"
#include "probe/outcome.h"

namespace vk {

// A probe that ended without an HTTP answer: the device's address as its reply came from, the
// index of the interface that reply came in on (0: not known), and how the exchange ended.
struct FailedProbe {
  Endpoint device;
  int interfaceIndex = 0;
  ProbeOutcome outcome;
};

// Where probes that failed are told, as they end; the search keeps them for what it says once it
// has ended without a loadable page.
class ProbeFailureSink {
 public:
  // Keeps failure; returns what follows the -i listing line of its device (" - " and the cause),
  // empty when no cause is known.
  virtual std::string Take(const FailedProbe& failure) = 0;

 protected:
  ~ProbeFailureSink() = default;
};

}  // namespace vk
