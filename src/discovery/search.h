#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/console.h"
#include "common/error.h"
#include "common/ip.h"
#include "common/run_flags.h"
#include "discovery/interfaces.h"
#include "platform/browser.h"
#include "probe/outcome.h"
#include "probe/sink.h"

namespace vk {

// Starts one probe per target, in order, and returns at once; each probe tells sink of its start
// before this returns and of its end exactly once, when it ends. The search's is StartProbes on
// its engine; tests hand in recorders.
using ProbeStarter = std::function<void(std::span<const ProbeTarget> targets, ProbeSink& sink)>;

// What a search is given besides the run's flags and console: the number of find requests per
// sender, the read window after each, and how a chosen page is opened. Every member must be set.
struct SearchSettings {
  int64_t attempts = 0;                            // -n
  std::chrono::milliseconds attemptReadWindow{0};  // kAttemptReadWindow in a run
  BrowserOpener openPage = nullptr;
};

// A probe that ended without an HTTP answer: the device, where its reply came in (the sender's
// search address, or for the listener's the interface of the reply's packet information, 0 when
// it named none), and how the exchange ended.
struct FailedProbe {
  Endpoint device;
  std::optional<SearchAddress> searchAddress;  // absent: a reply to the listener
  int interfaceIndex = 0;
  ProbeOutcome outcome;
};

// A device page was opened.
struct PageOpened {};
// No page was opened, and no launch failed: the probes that failed, in the order they ended.
struct NoneFound {
  std::vector<FailedProbe> failedProbes;
};
// Opening the chosen page failed with error; the search returned without waiting for its
// senders.
struct LaunchFailed {
  Error error;
};

// What a search came to.
using SearchOutcome = std::variant<PageOpened, NoneFound, LaunchFailed>;

// Runs one whole search on the calling thread, printing on console, with the run's -i and -v as
// flags. Returns PageOpened once every sender is done after a device page was opened,
// LaunchFailed at once when opening it failed, and NoneFound otherwise, after the firewall hint
// and the other lines on standard error that apply: a search with no reply names a self-assigned
// address or WSL 2, one without -i names each device that answered but could not be opened, and
// a page opened at a link-local address is said to be one browsers cannot open. What still runs
// at its return (the listener, late probes) ends with it.
SearchOutcome RunSearch(RunFlags flags, const Console& console, SearchSettings settings);

}  // namespace vk
