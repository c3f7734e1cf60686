#pragma once

#include "common/console.h"
#include "discovery/search.h"

namespace vk {

// Runs one whole search on the calling thread, printing on console, with the run's -i and -v as
// flags. Returns PageOpened once every sender has reported after a device page was opened,
// LaunchFailed at once when opening it failed, and NoneFound otherwise, after the firewall hint
// when one applies. What still runs at its return (the listener, late probes) ends with it.
SearchOutcome RunSearch(RunFlags flags, const Console& console, SearchSettings settings);

}  // namespace vk
