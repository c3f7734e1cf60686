#pragma once

#include "common/console.h"
#include "discovery/search.h"

namespace vk {

// Runs one whole search on the calling thread, printing on console, with the run's -i and -v as
// flags. Returns PageOpened once every sender has reported after a device page was opened,
// LaunchFailed at once when opening it failed (the discovery loop and probes may still run),
// and NoneFound otherwise, after the firewall hint when one applies. Tasks it started may
// outlive the call; the process must end without waiting for them.
SearchOutcome RunSearch(RunFlags flags, const Console& console, SearchSettings settings);

}  // namespace vk
