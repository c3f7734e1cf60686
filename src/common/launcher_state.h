#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/chan.h"

namespace vk {

// The search state of one run: created by the coordinator, shared by reference with every
// sender, the listener and every probe, and outliving them all. Only bHostFound changes after the
// first task starts, and only the coordinator writes it.
struct launcherState {
  bool bInfo = false;
  bool bVerbose = false;
  std::atomic<bool> bHostFound{false};
  Chan<std::string>* hostCh = nullptr;   // page addresses, offered by probes
  Chan<int64_t>* searchStart = nullptr;  // one start signal per sender
};

}  // namespace vk
