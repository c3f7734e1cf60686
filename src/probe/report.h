#pragma once

#include <string>

#include "common/console.h"
#include "common/ip.h"
#include "common/run_flags.h"
#include "probe/outcome.h"

namespace vk {

// The line one probe prints when its exchange with the device at ip has ended: with flags.info
// the success or failure line on console; without it a failure prints only with flags.verbose.
void ReportProbeOutcome(const ProbeOutcome& outcome, RunFlags flags, const Console& console,
                        const IPAddr& ip);

// The page address of the device whose base address is base.
std::string PageAddress(const std::string& base);

}  // namespace vk
