#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "discovery/failure_cause.h"
#include "platform/host_files.h"
#include "platform/netif.h"
#include "probe/failed_probe.h"

namespace vk {

// The failed probes of one search with their causes, for what the search says once it has ended
// without a loadable page. The interfaces are listed, and the route table read, at the first
// failure; a search whose probes all answer looks at neither.
class FailureLog final : public ProbeFailureSink {
 public:
  using InterfaceLister = std::function<Result<std::vector<Interface>>()>;

  // files gives /proc/net/route (absent on Windows: then a probe that waited out its limit
  // counts as one that went to a default gateway); both must outlive the log.
  FailureLog(const HostFiles& files, InterfaceLister listInterfaces);

  // Keeps the failure with its cause; returns InfoCauseSuffix of that cause.
  std::string Take(const FailedProbe& failure) override;

  // FailedDeviceLine for each device address that failed, once per address, in the order of
  // their first failures.
  std::vector<std::string> FailedDeviceLines() const;

  // LinkLocalPageLine for page with every address that failed (once each) and this computer's
  // interfaces.
  std::string LinkLocalLine(const std::string& page);

 private:
  const std::vector<Interface>& Interfaces();
  std::vector<FailureCause> OncePerAddress() const;

  const HostFiles& files_;
  InterfaceLister listInterfaces_;
  std::optional<std::vector<Interface>> interfaces_;
  std::optional<std::optional<bool>> defaultRoute_;  // outer: read yet; inner: absent, unknown
  std::vector<FailureCause> causes_;
};

}  // namespace vk
