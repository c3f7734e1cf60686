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
inline constexpr std::chrono::milliseconds ATTEMPT_READ_WINDOW{5000};

// One sender task's body: waits for its start signal on *state.searchStart, then sends the find
// request from ServerConn up to state.settings.attempts times, reading replies for
// state.settings.attemptReadWindow after each send and starting a probe for every current
// device; stops early once state.bHostFound is set. At its end it waits for its probes, closes
// ServerConn and sends true on done (waiting for the coordinator). A sender that is never
// released keeps its socket open and never reports.
void SendVelkasterFind(UdpSocket ServerConn, SearchState& state, interfaceAddr intfaddr,
                       Chan<bool>& done);

}  // namespace vk
