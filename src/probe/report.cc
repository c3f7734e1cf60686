#include "probe/report.h"

namespace vk {

void ReportProbeOutcome(const ProbeOutcome& outcome, RunFlags flags, const Console& console,
                        const IPAddr& ip, const std::string& infoCause) {
  if (outcome.ok() && flags.info) console.Println("Found device:       ", ip);
  if (!outcome.ok() && (flags.info || flags.verbose)) {
    console.Println("Found device:        ", ip, " - unable to talk to it:",
                    outcome.result.error().text + (flags.info ? infoCause : ""));
  }
}

std::string PageAddress(const std::string& base) {
  return base + "/DISCOVER.html";
}

}  // namespace vk
