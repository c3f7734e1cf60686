#pragma once

#include <chrono>
#include <vector>

#include "common/ip.h"
#include "platform/udp.h"

namespace vk {

// How long the listener waits for the next datagram before it ends: nothing else ends its reads
// (a page chosen does not), so it stays only while replies keep arriving.
inline constexpr std::chrono::milliseconds kListenerReadTimeout{1000};

// The local end for a probe of a datagram whose control data said it was sent to cm.Dst: that
// address with port 0 and no zone when it is one of hostAddrs (a unicast address of this host),
// otherwise absent, so that the system chooses (a broadcast or multicast destination can never
// be bound to).
Endpoint ProbeLocalAddr(const ControlMessage& cm, const std::vector<IPAddr>& hostAddrs);

// Every address of this host's interfaces, as the listener compares destinations with them;
// empty when the system does not list them.
std::vector<IPAddr> HostAddresses();

}  // namespace vk
