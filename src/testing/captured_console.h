#pragma once

// A console for tests that keeps what is printed instead of writing it to the process's streams.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/sys.h"

namespace vk::testing {

// Collects what the consoles it hands out print, standard output and standard error apart, on
// the test's one thread. The consoles share the collection, so they may outlive this object (a
// console a late probe still holds writes into it harmlessly).
class CapturedConsole {
 public:
  CapturedConsole() : kept_(std::make_shared<Kept>()) {}

  // A console whose lines are collected here.
  Console AsConsole() const {
    std::shared_ptr<Kept> kept = kept_;
    return Console([kept](std::string_view s) { kept->Add(s, StdStream::kOut); },
                   [kept](std::string_view s) { kept->Add(s, StdStream::kErr); });
  }

  // Everything printed to standard output so far.
  std::string Text() const {
    return kept_->out;
  }
  // Each element is one write to standard output, i.e. one whole line.
  std::vector<std::string> Writes() const {
    return kept_->writes;
  }
  // Everything printed to standard error so far.
  std::string ErrText() const {
    return kept_->err;
  }

 private:
  struct Kept {
    void Add(std::string_view s, StdStream stream) {
      if (stream == StdStream::kErr) {
        err += s;
        return;
      }
      out += s;
      writes.emplace_back(s);
    }
    std::string out;
    std::string err;
    std::vector<std::string> writes;
  };
  std::shared_ptr<Kept> kept_;
};

}  // namespace vk::testing
