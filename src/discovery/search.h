#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <variant>

#include "common/error.h"
#include "common/run_state.h"
#include "platform/browser.h"
#include "probe/engine.h"
#include "probe/probe.h"

namespace vk {

struct SearchState;

// Starts one probe per target, in order, and returns at once; each probe posts on done exactly
// once, when it ends. The real one is CheckAndLaunchHosts on the search's engine; tests hand in
// recorders.
using ProbeStarter =
    std::function<void(std::span<const ProbeTarget> targets, SearchState& state, ProbeEnds& done)>;

// What a search is given besides the run's flags and console: the number of find requests per
// sender, the read window after each, and the tools that reach outside the search. Every member
// must be set.
struct SearchSettings {
  int64_t attempts = 0;                            // -n
  std::chrono::milliseconds attemptReadWindow{0};  // kAttemptReadWindow in a run
  ProbeStarter startProbes = nullptr;
  BrowserOpener openPage = nullptr;
};

// The state of one search as its senders and its listener hold it: the part the probes share,
// and the settings, fixed before the search starts.
struct SearchState : RunState {
  explicit SearchState(SearchSettings s) : settings(std::move(s)) {}
  const SearchSettings settings;
  // The engine that runs the search's probes in the discovery loop's wait; absent when the probe
  // starter needs none (a test's recorder).
  ProbeEngine* engine = nullptr;
  // Where the search's probes tell their failures; absent when nothing keeps them.
  ProbeFailureSink* probeFailures = nullptr;
};

// A device page was opened.
struct PageOpened {};
// No page was opened, and no launch failed.
struct NoneFound {};
// Opening the chosen page failed with error; the search returned without waiting for its
// senders.
struct LaunchFailed {
  Error error;
};

// What a search came to.
using SearchOutcome = std::variant<PageOpened, NoneFound, LaunchFailed>;

}  // namespace vk
