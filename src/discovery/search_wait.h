#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/chan.h"
#include "common/error.h"
#include "common/run_state.h"
#include "discovery/search.h"
#include "platform/browser.h"

namespace vk {

// How long a page that no browser can load (an IPv6 link-local device's, handed over without a
// zone) is held back for a loadable one. A dual-stack device's IPv4 reply and probe come within
// milliseconds of its IPv6 ones on a local link, and a second is short next to the five-second
// reply window that the run waits out anyway.
inline constexpr std::chrono::milliseconds kLinkLocalPageGrace{1000};

// True when a browser can load the page address as it stands: false only for an http://[...]
// address whose host is an IPv6 link-local address, which a browser cannot reach without the
// zone that page addresses never carry.
bool PageIsLoadable(std::string_view page);

// The coordinator's wait: takes one report per sender on sendersFinishedCh until pendingSenders
// have reported and, while no page is chosen, page addresses on hostCh. A loadable page is
// chosen at once; an unloadable first page is held for grace (never past the last report), and
// chosen then unless a loadable page came meanwhile. Choosing sets hostFound and opens the
// page with open. Returns PageOpened once every sender reported after a page opened, NoneFound
// once every sender reported without a page, and LaunchFailed as soon as open fails, without
// waiting for the senders still running.
SearchOutcome AwaitSenders(int64_t pendingSenders, RunState& state, Chan<bool>& sendersFinishedCh,
                           const BrowserOpener& open,
                           std::chrono::milliseconds grace = kLinkLocalPageGrace);

}  // namespace vk
