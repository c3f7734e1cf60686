#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "discovery/failure_cause.h"
#include "discovery/search.h"
#include "platform/host_files.h"
#include "platform/netif.h"

namespace vk {

// The causes of one search's failed probes as this computer's interfaces and routes tell them,
// for what the search says of a device that answered but whose page cannot be opened. The
// interfaces are listed, and the route table read, at the first cause asked for; a search whose
// probes all answer looks at neither.
class FailureCauses {
 public:
  using InterfaceLister = std::function<Result<std::vector<Interface>>()>;

  // files gives /proc/net/route (absent on Windows: then a probe that waited out its limit
  // counts as one that went to a default gateway); files must outlive the causes.
  FailureCauses(const HostFiles& files, InterfaceLister listInterfaces);

  // The cause of failure.
  FailureCause Of(const FailedProbe& failure);

  // FailedDeviceLine for each device address of failed, once per address, in the order of its
  // first failure there.
  std::vector<std::string> FailedDeviceLines(const std::vector<FailedProbe>& failed);

  // LinkLocalPageLine for page with every address of failed (once each) and this computer's
  // interfaces.
  std::string LinkLocalLine(const std::string& page, const std::vector<FailedProbe>& failed);

 private:
  const std::vector<Interface>& Interfaces();
  std::vector<FailureCause> OncePerAddress(const std::vector<FailedProbe>& failed);

  const HostFiles& files_;
  InterfaceLister listInterfaces_;
  std::optional<std::vector<Interface>> interfaces_;
  std::optional<std::optional<bool>> defaultRoute_;  // outer: read yet; inner: absent, unknown
};

}  // namespace vk
