#include <mutex>
#include <string>

#include "probe/base_address.h"
#include "probe/probe.h"

namespace vk {
namespace {

std::mutex settingsMu;
ProbeSettings& Settings() {
  static ProbeSettings settings;
  return settings;
}

}  // namespace

std::string BaseAddress(const Endpoint& addr) {
  if (!addr.ip.Is4Form() && addr.ip.size() == 16) {
    return "http://[" + addr.ip.String() + "]:" + std::to_string(VKID_PORT);
  }
  return "http://" + addr.String();
}

std::string ProbeTimeoutText(const ProbeSettings& settings) {
  return "Operation timed out after " + std::to_string(settings.overall.count()) + " milliseconds";
}

void SetProbeSettings(const ProbeSettings& settings) {
  std::lock_guard lock(settingsMu);
  Settings() = settings;
}

ProbeSettings CurrentProbeSettings() {
  std::lock_guard lock(settingsMu);
  return Settings();
}

}  // namespace vk
