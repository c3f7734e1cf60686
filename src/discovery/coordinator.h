#pragma once

#include "common/console.h"
#include "discovery/search.h"

namespace vk {

// Runs one whole search on the calling thread, printing on console, with -v and -i as verbose
// and info. Returns PageOpened once every sender has reported after a device page was opened,
// LaunchFailed at once when opening it failed (senders, the listener and probes may still run),
// and NoneFound otherwise, after the firewall hint when one applies. Tasks it started may
// outlive the call; the process must end without waiting for them.
SearchOutcome RunSearch(bool verbose, bool info, const Console& console, SearchSettings settings);

}  // namespace vk
