#pragma once

// A loop's wait on a clock that the test sets, so that a loop's seconds of read windows and holds
// pass at once and exactly: a wait serves what the sockets hold now and, when nothing is ready,
// moves the clock to the wait's deadline instead of sleeping.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "platform/udp.h"

namespace vk::testing {

class FedWait final : public LoopWait {
 public:
  // Called at the start of every wait (a device answering what reached it); returns true when
  // it sent a datagram toward the loop's sockets, which the wait then waits for in real time.
  using BeforeWait = std::function<bool()>;

  TimePoint Now() const override { return now_; }

  void SetBeforeWait(BeforeWait beforeWait) { beforeWait_ = std::move(beforeWait); }

  Status Wait(std::span<const SocketWatch> watches, std::optional<TimePoint> deadline,
              std::vector<uint8_t>& events) override {
    // What is ready now; when a datagram is on its way (loopback may queue it a moment after its
    // send returns), until it is there.
    const bool expecting = beforeWait_ && beforeWait_();
    const auto realLimit = system_.Now() + (expecting ? kArrivalBound : std::chrono::seconds(0));
    do {
      if (auto err = system_.Wait(watches, realLimit, events)) return err;
      for (uint8_t e : events) {
        if (e != 0) return std::nullopt;
      }
    } while (system_.Now() < realLimit);
    if (expecting) ADD_FAILURE() << "a datagram sent to the loop did not arrive";
    if (!deadline) return Error{"the loop waits without end"};
    // Time moves on as the system's does: to the deadline, and on past one already reached.
    now_ = *deadline > now_ ? *deadline : now_ + kTick;
    return std::nullopt;
  }

 private:
  // Only ends the wait of a test that went wrong: loopback queues a datagram within
  // microseconds.
  static constexpr std::chrono::seconds kArrivalBound{10};
  // What a wait whose deadline has come costs the system's clock, about.
  static constexpr std::chrono::microseconds kTick{1};

  SocketWait system_;
  TimePoint now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  BeforeWait beforeWait_;
};

}  // namespace vk::testing
