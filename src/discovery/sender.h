#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/ip.h"
#include "discovery/discovery_socket.h"
#include "discovery/interfaces.h"

namespace vk {

// One sender of a search: its socket, opened for searchAddress, sends the find request to target
// (absent: there is nowhere, and it says so and ends) up to attempts times, reads replies for
// window after each send and starts a probe for every current device, and stops early once
// *pageChosen holds; at its end it waits for its probes, closes its socket and is done (Done).
class Sender final : public DiscoverySocket {
 public:
  // pageChosen must outlive the sender.
  Sender(UdpSocket socket, SearchAddress searchAddress, std::optional<Endpoint> target,
         int64_t attempts, std::chrono::milliseconds window, const bool& pageChosen,
         SocketTools given);

  void Start() override;
  void ReadReady() override;
  void ReadTimedOut() override;
  void ReadFailed(const Error& waitError) override;

  // The find requests it handed to the system (sent or not).
  int64_t FindRequests() const { return findRequests_; }

 private:
  FailedProbe Failure(const ProbeTarget& probe, const ProbeOutcome& outcome) const override;
  void Close() override;

  void SetUpReader();
  void Send();
  void EndAttempt();

  const SearchAddress searchAddress_;
  const std::optional<Endpoint> target_;
  const int64_t attempts_;
  const std::chrono::milliseconds window_;
  const bool& pageChosen_;
  int64_t attemptsEnded_ = 0;
  int64_t findRequests_ = 0;
  // A probe's local end: the socket's IP and zone, port 0 (22092 is the socket's own).
  Endpoint probeLocalEnd_;
};

}  // namespace vk
