#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "common/ip.h"
#include "discovery/discovery_socket.h"
#include "platform/udp.h"

namespace vk {

// How long the listener waits for the next datagram before it ends: nothing else ends its reads
// (a page chosen does not), so it stays only while replies keep arriving.
inline constexpr std::chrono::milliseconds kListenerReadTimeout{1000};

// The search's reply listener: reads its socket (never closing it) from its start until a read
// waits kListenerReadTimeout in vain, starts a probe for every current device, reports older
// devices, then waits for its probes (Done).
class Listener final : public DiscoverySocket {
 public:
  Listener(UdpSocket socket, SocketTools given) : DiscoverySocket(std::move(socket), given) {}

  void Start() override;
  void ReadReady() override;
  void ReadTimedOut() override;
  void ReadFailed(const Error& waitError) override;

 private:
  FailedProbe Failure(const ProbeTarget& probe, const ProbeOutcome& outcome) const override;

  // The packet information of the last datagram that carried one, and this host's addresses,
  // listed when its first probe needs them (the listener of most searches gets no datagram at
  // all).
  ControlMessage ctlMsg_;
  std::optional<std::vector<IPAddr>> hostAddrs_;
};

// The local end for a probe of a datagram whose control data said it was sent to cm.Dst: that
// address with port 0 and no zone when it is one of hostAddrs (a unicast address of this host),
// otherwise absent, so that the system chooses (a broadcast or multicast destination can never
// be bound to).
Endpoint ProbeLocalAddr(const ControlMessage& cm, const std::vector<IPAddr>& hostAddrs);

// Every address of this host's interfaces, as the listener compares destinations with them;
// empty when the system does not list them.
std::vector<IPAddr> HostAddresses();

}  // namespace vk
