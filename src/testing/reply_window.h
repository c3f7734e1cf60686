#pragma once

// A reply reader's window read to its end as the discovery loop reads it, with a short sleep in
// place of the loop's wait.

#include <chrono>
#include <thread>

#include "discovery/reply_reader.h"

namespace vk::testing {

// Reads until the window ends and returns how it ended.
inline ReplyReader::WindowEnd ReadWindowToItsEnd(ReplyReader& reader) {
  auto first = ReplyReader::FirstRead::kNew;
  for (;;) {
    if (auto end = reader.ReadWaiting(first)) return *end;
    first = ReplyReader::FirstRead::kResumed;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vk::testing
