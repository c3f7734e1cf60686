#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/chan.h"
#include "common/ip.h"
#include "discovery/interfaces.h"
#include "discovery/search.h"
#include "platform/udp.h"

namespace vk {

// How long one attempt reads replies after its find request: devices answer within
// milliseconds, and a few seconds covers slow links and busy devices.
inline constexpr std::chrono::milliseconds kAttemptReadWindow{5000};

// One discovery socket of a search: the socket, the local address it was opened for, and where
// its find request goes (GetDiscoverTarget; absent when there is nowhere).
struct SenderSocket {
  UdpSocket conn;
  InterfaceAddr intfaddr;
  std::optional<Endpoint> target;
};

// Every sender of a search, on the calling task. Takes one start signal per socket from
// *state.searchStart, for the sockets in their order, while it reads the sockets already
// started; it waits on wait (no other task may until the call returns), which start signals and
// the ends of probes wake. From its signal on, each socket sends the find request up to
// state.settings.attempts times, reads replies for state.settings.attemptReadWindow after each
// send and starts a probe for every current device, and stops early once state.hostFound is
// set; at its end it waits for its probes, closes its socket and posts true on done. Returns
// once every socket has reported: never while a socket waits for its signal (such a socket stays
// open and never reports).
void RunSenders(std::vector<SenderSocket> sockets, SearchState& state, SocketWait& wait,
                Chan<bool>& done);

}  // namespace vk
