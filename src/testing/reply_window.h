#pragma once

// A reply reader's window read to its end as the discovery loop reads it, with a short sleep in
// place of the loop's wait.

#include <chrono>
#include <thread>

#include "discovery/reply_reader.h"
#include "platform/udp.h"
#include "testing/datagram_wait.h"

namespace vk::testing {

// Reads until the window ends, at the latest at deadline (a sender's attempt).
inline void ReadWindowToItsEnd(ReplyReader& reader,
                               std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return reader.TimedOut();
    if (reader.ReadWaiting(deadline, SystemClock())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads socket through reader until the window ends, at the latest when a read waits perRead in
// vain (the listener's window).
inline void ReadEachWithinToItsEnd(ReplyReader& reader, const UdpSocket& socket,
                                   std::chrono::milliseconds perRead) {
  for (;;) {
    if (reader.ReadWaiting(std::nullopt, SystemClock())) return;
    const auto deadline = std::chrono::steady_clock::now() + perRead;
    if (auto err = WaitForDatagram(socket, deadline)) return reader.EndWindow(*err);
    if (std::chrono::steady_clock::now() >= deadline) return reader.TimedOut();
  }
}

}  // namespace vk::testing
