#include "probe/report.h"

#include "common/console.h"

namespace vk {

void ReportProbeOutcome(const Result<int>& outcome, bool bInfo, bool bVerbose,
                        Chan<std::string>* hostCh, const IPAddr& ip, const std::string& base) {
  if (outcome.ok()) {
    if (bInfo) {
      Println("Found device:       ", ip);
    } else if (hostCh != nullptr) {
      hostCh->Post(base + "/DISCOVER.html");
    }
    return;
  }
  if (bInfo || bVerbose) {
    Println("Found device:        ", ip, " - unable to talk to it:", outcome.error());
  }
}

}  // namespace vk
