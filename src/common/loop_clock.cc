#include "common/loop_clock.h"

namespace vk {

const LoopClock& SystemClock() {
  class Steady final : public LoopClock {
   public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  };
  static const Steady kClock;
  return kClock;
}

}  // namespace vk
