#pragma once

#include <string>

#include "common/chan.h"
#include "common/error.h"
#include "common/ip.h"

namespace vk {

// What one probe tells when its exchange with the device at ip (base address base) has ended:
// with bInfo the success or failure line; otherwise the page address is handed to *hostCh
// without waiting (parked until the coordinator takes it, so a page found while the coordinator
// is busy is not lost), and a failure prints only with bVerbose. Any thread.
void ReportProbeOutcome(const Result<int>& outcome, bool bInfo, bool bVerbose,
                        Chan<std::string>* hostCh, const IPAddr& ip, const std::string& base);

}  // namespace vk
