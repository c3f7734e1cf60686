#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"

namespace vk {

// Captures everything written to standard output while alive; thread-safe.
class CapturedOutput {
 public:
  CapturedOutput() {
    SetOutputSinkForTest([this](std::string_view s) {
      std::lock_guard lock(mu_);
      text_ += s;
      writes_.emplace_back(s);
    });
  }
  ~CapturedOutput() { SetOutputSinkForTest(nullptr); }

  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Each element is one write, i.e. one whole line.
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::vector<std::string> writes_;
};

}  // namespace vk
