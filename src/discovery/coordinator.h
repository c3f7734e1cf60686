#pragma once

#include "common/console.h"
#include "discovery/search.h"

namespace vk {

// Runs one whole search on the calling thread, printing on console, with the run's -i and -v as
// flags. Returns PageOpened once every sender has reported after a device page was opened,
// LaunchFailed at once when opening it failed, and NoneFound otherwise, after the firewall hint
// and the other lines on standard error that apply: a search with no reply names a self-assigned
// address or WSL 2, one without -i names each device that answered but could not be opened, and
// a page opened at a link-local address is said to be one browsers cannot open. What still runs
// at its return (the listener, late probes) ends with it.
SearchOutcome RunSearch(RunFlags flags, const Console& console, SearchSettings settings);

}  // namespace vk
