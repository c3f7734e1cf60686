#pragma once

// Reads that wait for a datagram, as a test needs them: the socket's reads never wait, so these
// wait with a SocketWait, as the discovery loop does, and then read what came.

#include <chrono>
#include <span>
#include <vector>

#include "common/error.h"
#include "platform/udp.h"

namespace vk::testing {

// Waits until a datagram waits on socket or deadline has passed; errors carry the system's
// reason.
inline Status WaitForDatagram(const UdpSocket& socket,
                              std::chrono::steady_clock::time_point deadline) {
  SocketWait wait;
  const SocketWatch watches[] = {ReadableWatch(socket)};
  std::vector<uint8_t> events;
  do {
    if (auto err = wait.Wait(watches, deadline, events)) return err;
    if (!events.empty() && events[0] != 0) return std::nullopt;
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// The next datagram of socket through reader, waiting for it until deadline: what a read that
// waits until then gives (an error once it has passed without one).
inline Result<const DatagramBatch::Slot*> ReadBy(DatagramReader& reader, UdpSocket& socket,
                                                 std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const bool past = std::chrono::steady_clock::now() >= deadline;
    auto got = reader.TryRead();
    if (!got.ok() || got.value() != nullptr) return got;
    if (past) return Error{"no datagram before the deadline"};
    if (auto err = WaitForDatagram(socket, deadline)) return *err;
  }
}

}  // namespace vk::testing
