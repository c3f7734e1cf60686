#pragma once

#include <chrono>
#include <vector>

#include "common/chan.h"
#include "common/ip.h"
#include "discovery/search.h"
#include "platform/udp.h"

namespace vk {

// How long the listener waits for the next datagram before it ends: the coordinator never tells
// it to stop, so it stays only while replies keep arriving.
inline constexpr std::chrono::milliseconds kListenerReadTimeout{1000};

// The local end for a probe of a datagram whose control data said it was sent to cm.Dst: that
// address with port 0 and no zone when it is one of hostAddrs (a unicast address of this host),
// otherwise absent, so that the system chooses (a broadcast or multicast destination can never
// be bound to).
Endpoint ProbeLocalAddr(const ControlMessage& cm, const std::vector<IPAddr>& hostAddrs);

// The reply listener's body, run as a task: reads listener (never closing it) until a read waits
// kListenerReadTimeout in vain, starts a probe for every current device, reports older devices,
// then waits for its probes. A value waiting on shutdown after a datagram ends it at once.
// state must outlive the task and its probes.
void ListenForResponse(UdpSocket listener, SearchState& state, Chan<bool>& shutdown);

}  // namespace vk
