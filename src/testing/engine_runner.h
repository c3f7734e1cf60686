#pragma once

// A probe engine run as the discovery loop runs it: one wait on its sockets and its deadline,
// then its turn, on the test's own thread.

#include <chrono>
#include <functional>
#include <vector>

#include "platform/udp.h"
#include "probe/engine.h"

namespace vk::testing {

class EngineRunner {
 public:
  ProbeEngine& Engine() { return engine_; }

  // Runs the engine until done() holds (tested before every wait) or limit has passed; true
  // when done() held.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      Turn(end);
    }
    return true;
  }

  // Runs the engine for span.
  void RunFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) Turn(end);
  }

 private:
  void Turn(std::chrono::steady_clock::time_point end) {
    watches_.clear();
    engine_.Watches(watches_);
    auto deadline = engine_.Deadline();
    if (!deadline || *deadline > end) deadline = end;
    if (auto err = wait_.Wait(watches_, deadline, events_)) {
      engine_.WaitFailed(*err);
      return;
    }
    engine_.Act(watches_, events_);
  }

  SocketWait wait_;
  ProbeEngine engine_{wait_};
  std::vector<SocketWatch> watches_;
  std::vector<uint8_t> events_;
};

}  // namespace vk::testing
