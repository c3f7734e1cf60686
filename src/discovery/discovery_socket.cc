#include "discovery/discovery_socket.h"

#include "probe/base_address.h"
#include "probe/report.h"

namespace vk {
namespace {

std::string DevicePage(const ProbeTarget& probe) {
  return PageAddress(BaseAddress(probe.addr));
}

}  // namespace

void DiscoverySocket::Started(const ProbeTarget& probe) {
  probesStarted_++;
  if (tools.news) tools.news->push_back(ProbeNews{.page = DevicePage(probe)});
}

std::string DiscoverySocket::InfoCause(const ProbeTarget& probe, const ProbeOutcome& outcome) {
  if (!tools.causes) return {};
  return InfoCauseSuffix(tools.causes->Of(Failure(probe, outcome)));
}

void DiscoverySocket::Ended(const ProbeTarget& probe, const ProbeOutcome& outcome) {
  probesEnded_++;
  if (!outcome.ok()) failed_.push_back(Failure(probe, outcome));
  if (tools.news) {
    tools.news->push_back(
        ProbeNews{.page = DevicePage(probe), .ended = true, .answered = outcome.ok()});
  }
}

void DiscoverySocket::ServeProbeEnds() {
  if (phase == Phase::kAwaitingProbes && ProbesEnded()) Close();
}

void DiscoverySocket::FinishReads() {
  reader->ReportLoss();
  phase = Phase::kAwaitingProbes;
  ServeProbeEnds();
}

std::string DiscoverySocket::LocalText() const {
  auto local = conn.LocalAddr();
  return local.ok() ? local.value().String() : "<nil>";
}

}  // namespace vk
