#include "discovery/firewall_hint.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "common/text.h"
#include "discovery/firewall_windows.h"
#include "discovery/protocol.h"

namespace vk {
namespace {

// ufw's own reading of its configuration: every line "key=value", key and value lower-cased,
// quotes around the value dropped, the last line of a key winning. A comment's key begins with
// its '#', so a commented-out setting is just another key.
bool UfwEnabled(std::string_view conf) {
  bool enabled = false;
  while (!conf.empty()) {
    const size_t nl = conf.find('\n');
    std::string_view line = Trim(conf.substr(0, nl));
    conf.remove_prefix(nl == std::string_view::npos ? conf.size() : nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || Lower(line.substr(0, eq)) != "enabled") continue;
    std::string_view value = line.substr(eq + 1);
    value = value.substr(0, value.find('='));
    while (!value.empty() && (value.front() == '"' || value.front() == '\''))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    enabled = Lower(value) == "yes";
  }
  return enabled;
}

bool FirewalldRuns(const HostFiles& files) {
  for (const std::string& name : files.List("/proc")) {
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      continue;
    }
    std::optional<std::string> comm = files.Read("/proc/" + name + "/comm");
    if (comm && Trim(*comm) == "firewalld") return true;
  }
  return false;
}

}  // namespace

HostFirewall DetectHostFirewall(const HostFiles& files) {
  if (FirewalldRuns(files)) return HostFirewall::kFirewalld;
  std::optional<std::string> ufw = files.Read("/etc/ufw/ufw.conf");
  if (ufw && UfwEnabled(*ufw)) return HostFirewall::kUfw;
  return HostFirewall::kNone;
}

std::string FirewallHintLine(HostFirewall firewall) {
  const std::string rest = ": it may drop the replies to UDP port " +
                           std::to_string(kLocalDiscoveryPort) + "; to let them in, run: ";
  switch (firewall) {
    case HostFirewall::kUfw:
      return "vkfind: no reply came in, and the ufw firewall is enabled" + rest +
             "ufw allow vkfind";
    case HostFirewall::kFirewalld:
      return "vkfind: no reply came in, and firewalld is running" + rest +
             "firewall-cmd --add-service=vkfind";
    case HostFirewall::kNone:
      break;
  }
  return "";
}

std::optional<std::string> FirewallHint(int64_t findRequests, int64_t datagramsSeen,
                                        const HostFiles& files, const WindowsHost& registry) {
  if (findRequests <= 0 || datagramsSeen > 0) return std::nullopt;
  const HostFirewall firewall = DetectHostFirewall(files);
  if (firewall != HostFirewall::kNone) return FirewallHintLine(firewall);
  if (auto finding = FindWindowsFirewallBlock(registry, kLocalDiscoveryPort)) {
    return WindowsFirewallHintLine(*finding, registry.ProgramPath());
  }
  return std::nullopt;
}

}  // namespace vk
