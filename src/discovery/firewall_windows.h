#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/windows_host.h"

namespace vk {

// The profiles of Windows Defender Firewall, each a bit of a rule's profile set.
enum class FirewallProfile : unsigned { kDomain = 1, kPrivate = 2, kPublic = 4 };
inline constexpr unsigned kAllFirewallProfiles = 7;

// What a firewall rule does with the traffic it matches. kBypass lets authenticated traffic
// past block rules; for the question "may a reply get in" it counts as an allow.
enum class FirewallAction { kAllow, kBlock, kBypass };

// One rule of the firewall's store, from its string form ("v2.30|Action=Block|Active=TRUE|
// Dir=In|Protocol=17|LPort=22092|App=C:\...|Name=...|").
struct FirewallRule {
  FirewallAction action = FirewallAction::kAllow;
  bool active = false;
  bool inbound = false;
  std::optional<int> protocol;                            // absent: every protocol
  std::vector<std::pair<uint32_t, uint32_t>> localPorts;  // ranges; empty: every port
  bool localPortKeyword = false;   // a named port set (RPC, Teredo...): none of the ports above
  std::optional<std::string> app;  // as written; absent: every program
  unsigned profiles = kAllFirewallProfiles;  // FirewallProfile bits
  // A condition beyond program, protocol, local port and profile (addresses, interfaces, a
  // service, users, authentication...), or a field not known here.
  bool narrowed = false;
  std::string name;
};

// The rule in text, with keys and keyword values read without regard to case and repeated
// fields (Profile, LPort) adding up; absent when it is not a version-2 rule or a field has no
// "=".
std::optional<FirewallRule> ParseFirewallRule(std::string_view text);

// Looks up an environment variable by name (without regard to case); absent when unset.
using VariableLookup = std::function<std::optional<std::string>(const std::string&)>;

// Whether two Windows paths name the same file as the firewall compares them: %NAME%
// variables expanded (unknown ones left as written), the "\\?\" and "\??\" prefixes dropped
// ("\\?\UNC\" read as "\\"), "/" read as "\", repeated separators as one, letters compared
// without regard to case (ASCII letters only; other characters must be equal).
bool SameWindowsPath(std::string_view a, std::string_view b, const VariableLookup& env);

// Whether a rule with a condition of its own (narrowed) counts as applying.
enum class NarrowedRules { kIgnore, kAccept };

// Whether rule, in profile, applies to inbound UDP datagrams to localPort for the program at
// programPath. A narrowed rule is taken to apply only with NarrowedRules::kAccept.
bool RuleCoversReply(const FirewallRule& rule, FirewallProfile profile,
                     std::string_view programPath, uint32_t localPort, const VariableLookup& env,
                     NarrowedRules narrowed);

// What keeps the replies out.
struct WindowsFirewallFinding {
  enum class Kind {
    kBlockRule,           // an active inbound rule blocks this program
    kNoUnicastResponses,  // the profile takes no unicast response to a broadcast, and no rule
                          // lets one in
  };
  Kind kind = Kind::kBlockRule;
  FirewallProfile profile = FirewallProfile::kPublic;
  std::string ruleName;  // for kBlockRule
};

// Reads the firewall's store (the local policy and the group policy, which wins over it) and
// tells whether, for a profile with the firewall on, an active inbound rule blocks the program
// at programPath from UDP port localPort, or the profile prohibits unicast responses to
// broadcasts and no active rule allows the port in for it. Block rules come first: a block rule
// beats every allow rule. Absent when nothing blocks, or when what would tell cannot be read.
// A block rule counts only when it names this program and has no condition of its own; any
// allow rule that may let the replies in counts.
std::optional<WindowsFirewallFinding> FindWindowsFirewallBlock(const WindowsHost& registry,
                                                               uint32_t localPort);

// The one inbound rule that lets the devices' replies in for the program at programPath, as
// netsh's "advfirewall firewall add rule" takes it: UDP to the discovery port, from the local
// subnet only, on every profile (home networks are often marked public). The installer adds
// it, and the README and the man page quote it.
std::string WindowsFirewallRule(std::string_view programPath);

// The line on standard error for finding, with the command that lets the replies in for the
// program at programPath (WindowsFirewallRule's).
std::string WindowsFirewallHintLine(const WindowsFirewallFinding& finding,
                                    std::string_view programPath);

}  // namespace vk
