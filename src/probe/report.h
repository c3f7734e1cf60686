#pragma once

#include <string>

#include "common/console.h"
#include "common/ip.h"
#include "common/run_flags.h"
#include "probe/outcome.h"

namespace vk {

// The line one probe prints when its exchange with the device at ip has ended: with flags.info
// the success or failure line on console, a failure's reason followed by infoCause; without it a
// failure prints only with flags.verbose, as its reason alone.
void ReportProbeOutcome(const ProbeOutcome& outcome, RunFlags flags, const Console& console,
                        const IPAddr& ip, const std::string& infoCause = "");

// The page address of the device whose base address is base.
std::string PageAddress(const std::string& base);

}  // namespace vk
