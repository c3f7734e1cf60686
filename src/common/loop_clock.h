#pragma once

#include <chrono>

namespace vk {

// The clock a loop reads its moments from: the system's steady clock in a run, one that a test
// sets in tests that feed time.
class LoopClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~LoopClock() = default;
  // The present moment; never goes back.
  virtual TimePoint Now() const = 0;
};

// The system's steady clock.
const LoopClock& SystemClock();

}  // namespace vk
