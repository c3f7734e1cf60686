#pragma once

// A probe starter for tests of the search: records each probe instead of making HTTP requests.

#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/run_state.h"
#include "common/ip.h"
#include "discovery/search.h"

namespace vk::testing {

// Records the probes started through AsStarter, in order, as (device, local end) pairs, and lets
// each end as the test wants; thread-safe. Must outlive every search that uses its starter.
class ProbeRecorder {
 public:
  // What a recorded probe does with where it reports its end.
  using OnProbe = std::function<void(ProbeEnds& done)>;

  // By default each probe reports its end at once.
  ProbeRecorder() : onProbe_([](ProbeEnds& done) { done.Post(); }) {}

  // Replaces what later probes do.
  void SetOnProbe(OnProbe onProbe) {
    std::lock_guard lock(mu_);
    onProbe_ = std::move(onProbe);
  }

  // The starter that records here.
  ProbeStarter AsStarter() {
    return [this](std::span<const ProbeTarget> targets, RunState&, ProbeEnds& done) {
      for (const ProbeTarget& t : targets) {
        OnProbe onProbe;
        {
          std::lock_guard lock(mu_);
          probes_.push_back({t.addr, t.localEnd});
          interfaces_.push_back(t.interfaceIndex);
          onProbe = onProbe_;
        }
        onProbe(done);
      }
    };
  }

  // The probes started so far.
  std::vector<std::pair<Endpoint, Endpoint>> Probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }

  // The interface index of each probe started so far, in the same order.
  std::vector<int> InterfaceIndices() {
    std::lock_guard lock(mu_);
    return interfaces_;
  }

 private:
  std::mutex mu_;
  OnProbe onProbe_;
  std::vector<std::pair<Endpoint, Endpoint>> probes_;
  std::vector<int> interfaces_;
};

}  // namespace vk::testing
