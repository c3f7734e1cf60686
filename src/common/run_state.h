#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/chan.h"
#include "common/console.h"

namespace vk {

// The search state of one run: created by the coordinator, shared by reference with every
// sender, the listener and every probe, and outliving them all. Only bHostFound and the two
// tallies change after the first task starts; only the coordinator writes bHostFound.
struct launcherState {
  bool bInfo = false;
  bool bVerbose = false;
  Console console;  // where every task of the search prints
  std::atomic<bool> bHostFound{false};
  Chan<std::string>* hostCh = nullptr;   // page addresses, offered by probes
  Chan<int64_t>* searchStart = nullptr;  // one start signal per sender
  // Tallies for what is said after a search that found nothing: the find requests handed to the
  // system (sent or not), and the datagrams that reached a discovery socket (read or dropped).
  std::atomic<int64_t> nFindRequests{0};
  std::atomic<int64_t> nDatagramsSeen{0};
};

}  // namespace vk
