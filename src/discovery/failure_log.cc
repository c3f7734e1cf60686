#include "discovery/failure_log.h"

#include <utility>

#include "discovery/interfaces.h"

namespace vk {

FailureLog::FailureLog(const HostFiles& files, InterfaceLister listInterfaces)
    : files_(files), listInterfaces_(std::move(listInterfaces)) {}

const std::vector<Interface>& FailureLog::Interfaces() {
  if (!interfaces_) {
    auto list = listInterfaces_();
    interfaces_ = list.ok() ? std::move(list.value()) : std::vector<Interface>{};
  }
  return *interfaces_;
}

std::string FailureLog::Take(const FailedProbe& failure) {
  if (!defaultRoute_) {
    std::optional<std::string> routes = files_.Read("/proc/net/route");
    defaultRoute_ = routes ? std::optional<bool>(ListsIpv4DefaultRoute(*routes)) : std::nullopt;
  }
  const ProbeOutcome& outcome = failure.outcome;
  const bool defaultRoute = defaultRoute_->value_or(outcome.kind == FailureKind::kTimedOut);
  const std::string reason = outcome.ok() ? std::string() : outcome.result.error().text;
  causes_.push_back(ClassifyFailure(outcome.kind, reason, failure.device.ip,
                                    FindReplyInterface(Interfaces(), failure.interfaceIndex),
                                    outcome.proxy, defaultRoute));
  return InfoCauseSuffix(causes_.back());
}

std::vector<FailureCause> FailureLog::OncePerAddress() const {
  std::vector<FailureCause> once;
  for (const FailureCause& c : causes_) {
    bool seen = false;
    for (const FailureCause& o : once) seen = seen || SameIP(o.device, c.device);
    if (!seen) once.push_back(c);
  }
  return once;
}

std::vector<std::string> FailureLog::FailedDeviceLines() const {
  std::vector<std::string> lines;
  for (const FailureCause& c : OncePerAddress()) lines.push_back(FailedDeviceLine(c));
  return lines;
}

std::string FailureLog::LinkLocalLine(const std::string& page) {
  std::vector<ReplyInterface> interfaces;
  for (const Interface& intf : Interfaces()) {
    if (!CanDiscover(intf)) continue;
    if (auto found = FindReplyInterface(Interfaces(), intf.index)) {
      interfaces.push_back(std::move(*found));
    }
  }
  return LinkLocalPageLine(page, OncePerAddress(), interfaces);
}

}  // namespace vk
