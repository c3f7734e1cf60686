#pragma once

// A probe starter for tests of the search: records each probe instead of making HTTP requests.

#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "common/ip.h"
#include "discovery/search.h"
#include "probe/sink.h"

namespace vk::testing {

// Records the probes started through AsStarter, in order, as (device, local end) pairs, tells
// each one's start to its sink as a probe does, and lets each end as the test wants, on the
// test's one thread. Must outlive every search that uses its starter.
class ProbeRecorder {
 public:
  // What a recorded probe does once it has told its start: it may tell its end on sink at once,
  // or hold sink and target for later.
  using OnProbe = std::function<void(ProbeSink& sink, const ProbeTarget& target)>;

  // The outcome of a recorded probe that ends at once: no answer.
  static ProbeOutcome Unanswered() { return Error{"recorded probe"}; }

  // By default each probe ends at once without an answer.
  ProbeRecorder()
      : onProbe_([](ProbeSink& sink, const ProbeTarget& t) { sink.Ended(t, Unanswered()); }) {}

  // Replaces what later probes do.
  void SetOnProbe(OnProbe onProbe) {
    onProbe_ = std::move(onProbe);
  }

  // The starter that records here.
  ProbeStarter AsStarter() {
    return [this](std::span<const ProbeTarget> targets, ProbeSink& sink) {
      for (const ProbeTarget& t : targets) {
        probes_.push_back({t.addr, t.localEnd});
        sink.Started(t);
      }
      for (const ProbeTarget& t : targets) {
        const OnProbe onProbe = onProbe_;  // a probe may replace what later ones do
        onProbe(sink, t);
      }
    };
  }

  // The probes started so far.
  std::vector<std::pair<Endpoint, Endpoint>> Probes() const { return probes_; }

 private:
  OnProbe onProbe_;
  std::vector<std::pair<Endpoint, Endpoint>> probes_;
};

}  // namespace vk::testing
