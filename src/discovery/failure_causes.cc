#include "discovery/failure_causes.h"

#include <utility>

#include "discovery/interfaces.h"

namespace vk {

FailureCauses::FailureCauses(const HostFiles& files, InterfaceLister listInterfaces)
    : files_(files), listInterfaces_(std::move(listInterfaces)) {}

const std::vector<Interface>& FailureCauses::Interfaces() {
  if (!interfaces_) {
    auto list = listInterfaces_();
    interfaces_ = list.ok() ? std::move(list.value()) : std::vector<Interface>{};
  }
  return *interfaces_;
}

FailureCause FailureCauses::Of(const FailedProbe& failure) {
  if (!defaultRoute_) {
    std::optional<std::string> routes = files_.Read("/proc/net/route");
    defaultRoute_ = routes ? std::optional<bool>(ListsIpv4DefaultRoute(*routes)) : std::nullopt;
  }
  const ProbeOutcome& outcome = failure.outcome;
  const bool defaultRoute = defaultRoute_->value_or(outcome.kind == FailureKind::kTimedOut);
  const std::string reason = outcome.ok() ? std::string() : outcome.result.error().text;
  return ClassifyFailure(outcome.kind, reason, failure.device.ip,
                         FindReplyInterface(Interfaces(), failure.interfaceIndex), outcome.proxy,
                         defaultRoute);
}

std::vector<FailureCause> FailureCauses::OncePerAddress(const std::vector<FailedProbe>& failed) {
  std::vector<FailureCause> once;
  for (const FailedProbe& f : failed) {
    bool seen = false;
    for (const FailureCause& o : once) seen = seen || SameIP(o.device, f.device.ip);
    if (!seen) once.push_back(Of(f));
  }
  return once;
}

std::vector<std::string> FailureCauses::FailedDeviceLines(const std::vector<FailedProbe>& failed) {
  std::vector<std::string> lines;
  for (const FailureCause& c : OncePerAddress(failed)) lines.push_back(FailedDeviceLine(c));
  return lines;
}

std::string FailureCauses::LinkLocalLine(const std::string& page,
                                         const std::vector<FailedProbe>& failed) {
  std::vector<FailureCause> causes = OncePerAddress(failed);
  std::vector<ReplyInterface> interfaces;
  for (const Interface& intf : Interfaces()) {
    if (!CanDiscover(intf)) continue;
    if (auto found = FindReplyInterface(Interfaces(), intf.index)) {
      interfaces.push_back(std::move(*found));
    }
  }
  return LinkLocalPageLine(page, causes, interfaces);
}

}  // namespace vk
