#pragma once

// The ends of probes as a test awaits them: each Post is a message that Receive takes.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/run_state.h"

namespace vk::testing {

// Counts the ends posted; thread-safe. Must outlive every probe that posts here.
class ProbeEndQueue : public ProbeEnds {
 public:
  void Post() override {
    std::lock_guard lock(mu_);
    posted_++;
    cv_.notify_all();
  }

  // Waits for an end not yet taken and takes it (always true).
  bool Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return posted_ > 0; });
    posted_--;
    return true;
  }

  // Takes an end only if one is waiting now.
  std::optional<bool> TryReceive() {
    std::lock_guard lock(mu_);
    if (posted_ == 0) return std::nullopt;
    posted_--;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t posted_ = 0;
};

}  // namespace vk::testing
