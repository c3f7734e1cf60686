#pragma once

#include <cstdint>

namespace vk {

// Runs one whole search on the calling thread. Ends the process with status 0 once every sender
// has reported if a device page was opened, and with status 1 through the fatal log if opening
// it failed; otherwise returns, meaning no page was opened.
void SendVelkasterFindOnAllIntferfaces(bool bVerbose, bool bInfo, int64_t nTrys);

}  // namespace vk
