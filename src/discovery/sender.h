#pragma once

#include <chrono>
#include <cstdint>

#include "common/chan.h"
#include "discovery/interfaces.h"
#include "discovery/search.h"
#include "platform/udp.h"

namespace vk {

// How long one attempt reads replies after its find request: devices answer within
// milliseconds, and a few seconds covers slow links and busy devices.
inline constexpr std::chrono::milliseconds kAttemptReadWindow{5000};

// One sender task's body: waits for its start signal on *state.searchStart, then sends the find
// request from conn up to state.settings.attempts times, reading replies for
// state.settings.attemptReadWindow after each send and starting a probe for every current
// device; stops early once state.hostFound is set. At its end it waits for its probes, closes
// conn and sends true on done (waiting for the coordinator). A sender that is never
// released keeps its socket open and never reports.
void RunSender(UdpSocket conn, SearchState& state, InterfaceAddr intfaddr, Chan<bool>& done);

}  // namespace vk
