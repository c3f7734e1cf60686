#include "discovery/firewall_windows.h"

#include <cctype>
#include <charconv>

#include "common/text.h"
#include "discovery/protocol.h"

namespace vk {
namespace {

// Where Windows Defender Firewall keeps its local policy, and where group policy puts its own,
// which wins over the local one. The private profile is "StandardProfile" in the local store.
constexpr const char* kLocalPolicy =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy";
constexpr const char* kGroupPolicy = "SOFTWARE\\Policies\\Microsoft\\WindowsFirewall";
// The rules sit under the same subkey in both policies, so this is appended to either root.
constexpr const char* kRules = "\\FirewallRules";

// local and group begin with a backslash because Setting appends them directly to kLocalPolicy and
// kGroupPolicy.
struct ProfileKeys {
  FirewallProfile profile;
  const char* local;
  const char* group;
  const char* name;  // as netsh names it
};
// The order matters: profiles are searched in this order, so when a block rule fits several that
// are on, domain is reported before private and private before public.
constexpr ProfileKeys kProfiles[] = {
    {FirewallProfile::kDomain, "\\DomainProfile", "\\DomainProfile", "domain"},
    {FirewallProfile::kPrivate, "\\StandardProfile", "\\PrivateProfile", "private"},
    {FirewallProfile::kPublic, "\\PublicProfile", "\\PublicProfile", "public"},
};

// The IP protocol number of UDP, as rules name it.
constexpr int kUdp = 17;

// The whole trimmed text must be a decimal number from 0 to max. "12x" fails because parsing stops
// before the end, a sign fails because from_chars takes none for an unsigned type, and a value too
// large for 32 bits fails through ec.
std::optional<uint32_t> Number(std::string_view s, uint32_t max) {
  s = Trim(s);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// One LPort value: a port, a range "low-high", or a keyword; values may also be listed with
// commas, as netsh writes them.
void AddPorts(std::string_view value, FirewallRule& rule) {
  // One pass for each comma-separated item. "80, 22092" adds {80, 80}, then {22092, 22092} once
  // Trim has taken off the blank.
  while (true) {
    const size_t comma = value.find(',');
    std::string_view item = Trim(value.substr(0, comma));
    const size_t dash = item.find('-');
    // Without a dash this is the whole item, and high below takes the same value, so a single port
    // is stored as a range of one.
    std::optional<uint32_t> low = Number(item.substr(0, dash), 65535);
    std::optional<uint32_t> high =
        dash == std::string_view::npos ? low : Number(item.substr(dash + 1), 65535);
    if (low && high && *low <= *high) {
      rule.localPorts.emplace_back(*low, *high);
    } else if (!item.empty()) {
      // Also reached by a half-open or reversed range such as "23000-22000". The flag keeps a rule
      // with nothing but such items from looking like a rule without LPort, which covers every
      // port.
      rule.localPortKeyword = true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Fields that neither narrow nor widen what a rule matches: texts, edge traversal (it only
// widens, past NAT), deferral to the user, the platforms it was written for.
bool NeutralKey(std::string_view key) {
  // Compared as they stand, so key must already be in lower case, as ParseFirewallRule passes it.
  for (const char* k : {"desc", "embedctxt", "edge", "defer", "platform", "platform2"}) {
    if (key == k) return true;
  }
  return false;
}

// Replaces %NAME% in one pass from left to right. A value goes straight to out and is not searched
// again, so a "%" inside it starts no further expansion.
std::string ExpandVariables(std::string_view s, const VariableLookup& env) {
  std::string out;
  while (!s.empty()) {
    const size_t open = s.find('%');
    // With no opening "%" close is absent too, so the one test below covers both plain text and a
    // lone "%": the rest is copied unchanged.
    const size_t close = open == std::string_view::npos ? open : s.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, open));
    const std::string name(s.substr(open + 1, close - open - 1));
    // "%%" has an empty name, which is not looked up.
    std::optional<std::string> value = name.empty() ? std::nullopt : env(name);
    if (value) {
      out.append(*value);
      s.remove_prefix(close + 1);
    } else {
      // Left as written; the closing "%" may open the next name.
      out.append(s.substr(open, close - open));
      // The closing "%" stays in s. If x is unset, "50%x%systemdrive%" first yields "50%x" and
      // leaves "%systemdrive%", which is then expanded. Since close lies after open, s still gets
      // shorter on each pass.
      s.remove_prefix(close);
    }
  }
  return out;
}

// Variables are expanded first, because a value may itself bring in slashes or a prefix that the
// later steps have to see.
std::string NormalPath(std::string_view path, const VariableLookup& env) {
  std::string p = ExpandVariables(Trim(path), env);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  std::string lower = Lower(p);
  // Must be tested before the shorter prefix, which it also begins with; otherwise
  // "\\?\UNC\server" would end up as "UNC\server". Eight characters go and two backslashes come
  // back, giving "\\server".
  if (lower.rfind("\\\\?\\unc\\", 0) == 0) {
    p = "\\\\" + p.substr(8);
  } else if (lower.rfind("\\\\?\\", 0) == 0 || lower.rfind("\\??\\", 0) == 0) {
    p = p.substr(4);
  }
  std::string out;
  // In "C:\\a" the second backslash is at index 3 and is dropped; in "\\server" it is at index 1
  // and is kept.
  for (size_t i = 0; i < p.size(); ++i) {
    // One separator for many; a UNC path keeps its two leading ones.
    if (p[i] == '\\' && !out.empty() && out.back() == '\\' && i > 1) continue;
    out.push_back(p[i]);
  }
  return Lower(out);
}

bool CoversPort(const FirewallRule& rule, uint32_t port) {
  // No range and no keyword means that the rule had no port condition, so it covers every port.
  // With keywords alone it covers none that can be told here.
  if (rule.localPorts.empty()) return !rule.localPortKeyword;
  for (const auto& [low, high] : rule.localPorts) {
    if (low <= port && port <= high) return true;
  }
  return false;
}

// A profile's setting: the group policy's value when it sets one, else the local one, else
// fallback; absent when a value that would decide cannot be read.
std::optional<uint32_t> Setting(const WindowsHost& registry, const ProfileKeys& keys,
                                const char* name, std::optional<uint32_t> fallback) {
  for (const std::string& key :
       {std::string(kGroupPolicy) + keys.group, std::string(kLocalPolicy) + keys.local}) {
    RegDword v = registry.ReadDword(key, name);
    if (v.read == RegRead::kFound) return v.value;
    if (v.read == RegRead::kUnreadable) return std::nullopt;
  }
  return fallback;
}

// A store's rules: absent entries are rules that could not be read.
struct RuleStore {
  // Kept beside the rules because an empty list from a missing store means no rules, while one
  // from an unreadable store means that nothing is known.
  RegRead read = RegRead::kMissing;
  std::vector<std::optional<FirewallRule>> rules;
};

RuleStore ReadStore(const WindowsHost& registry, const std::string& key) {
  RegStrings strings = registry.ReadStrings(key);
  RuleStore store;
  store.read = strings.read;
  for (const auto& [name, text] : strings.values) store.rules.push_back(ParseFirewallRule(text));
  return store;
}

std::string Printable(std::string_view s) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up, as in UTF-8 names, from turning negative and being
  // replaced as control characters.
  for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  return out;
}

}  // namespace

std::optional<FirewallRule> ParseFirewallRule(std::string_view text) {
  const size_t bar = text.find('|');
  std::string version = Lower(Trim(text.substr(0, bar)));
  // The version has to be closed by a bar, so "v2.30" alone is no rule.
  if (bar == std::string_view::npos || version.rfind("v2.", 0) != 0) return std::nullopt;
  text.remove_prefix(bar + 1);
  // Fields that do not appear keep their defaults. A rule without Active or without Dir is
  // therefore inactive or not inbound, and covers no reply.
  FirewallRule rule;
  bool profileSeen = false;
  while (!text.empty()) {
    const size_t end = text.find('|');
    std::string_view field = text.substr(0, end);
    // The last field may lack its bar; adding 1 to npos would give 0, take nothing off and leave
    // the loop without an end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = Lower(field.substr(0, eq));
    const std::string_view value = field.substr(eq + 1);
    const std::string lower = Lower(Trim(value));
    if (key == "action") {
      if (lower == "allow") {
        rule.action = FirewallAction::kAllow;
      } else if (lower == "block") {
        rule.action = FirewallAction::kBlock;
      } else if (lower == "bypass") {
        rule.action = FirewallAction::kBypass;
      } else {
        // An unknown keyword makes the whole rule absent, since guessing could turn a block into
        // an allow.
        return std::nullopt;
      }
    } else if (key == "active") {
      if (lower != "true" && lower != "false") return std::nullopt;
      rule.active = lower == "true";
    } else if (key == "dir") {
      if (lower != "in" && lower != "out") return std::nullopt;
      rule.inbound = lower == "in";
    } else if (key == "protocol") {
      std::optional<uint32_t> p = Number(value, 255);
      if (!p) return std::nullopt;
      rule.protocol = static_cast<int>(*p);
    } else if (key == "lport" || key == "lport2_10") {
      AddPorts(value, rule);
    } else if (key == "profile") {
      // The default is all profiles, so the first Profile field clears the set before adding its
      // bit. Domain and then Public gives 1 | 4 = 5.
      if (!profileSeen) rule.profiles = 0;
      profileSeen = true;
      if (lower == "domain") {
        rule.profiles |= static_cast<unsigned>(FirewallProfile::kDomain);
      } else if (lower == "private") {
        rule.profiles |= static_cast<unsigned>(FirewallProfile::kPrivate);
      } else if (lower == "public") {
        rule.profiles |= static_cast<unsigned>(FirewallProfile::kPublic);
      } else {
        rule.narrowed = true;
      }
    } else if (key == "app") {
      // Kept untrimmed and unexpanded, because the variables are not at hand here; NormalPath
      // deals with both when paths are compared.
      rule.app = std::string(value);
    } else if (key == "name") {
      rule.name = std::string(value);
    } else if (!NeutralKey(key)) {
      // An unknown field may restrict the rule in a way not understood here. Marked so, a block
      // rule is not blamed, while an allow rule may still count.
      rule.narrowed = true;
    }
  }
  return rule;
}

bool SameWindowsPath(std::string_view a, std::string_view b, const VariableLookup& env) {
  return NormalPath(a, env) == NormalPath(b, env);
}

bool RuleCoversReply(const FirewallRule& rule, FirewallProfile profile,
                     std::string_view programPath, uint32_t localPort, const VariableLookup& env,
                     NarrowedRules narrowed) {
  // An absent protocol or app matches, as the rule then has no such condition. The path
  // comparison, which may look up variables, is reached after the plain checks have passed.
  return rule.active && rule.inbound && (rule.profiles & static_cast<unsigned>(profile)) != 0 &&
         (!rule.protocol || *rule.protocol == kUdp) && CoversPort(rule, localPort) &&
         (!rule.app || SameWindowsPath(*rule.app, programPath, env)) &&
         (narrowed == NarrowedRules::kAccept || !rule.narrowed);
}

std::optional<WindowsFirewallFinding> FindWindowsFirewallBlock(const WindowsHost& registry,
                                                               uint32_t localPort) {
  const std::string program = registry.ProgramPath();
  if (program.empty()) return std::nullopt;
  const VariableLookup env = [&registry](const std::string& name) {
    return registry.Environment(name);
  };
  const RuleStore group = ReadStore(registry, std::string(kGroupPolicy) + kRules);
  const RuleStore local = ReadStore(registry, std::string(kLocalPolicy) + kRules);

  struct State {
    const ProfileKeys* keys;
    std::optional<uint32_t> merge;  // whether local rules apply beside group policy's
  };
  std::vector<State> on;
  for (const ProfileKeys& keys : kProfiles) {
    std::optional<uint32_t> enabled = Setting(registry, keys, "EnableFirewall", std::nullopt);
    if (enabled && *enabled != 0) {
      on.push_back({&keys, Setting(registry, keys, "AllowLocalPolicyMerge", 1)});
    }
  }

  // A block rule for this program: it drops the replies whatever else allows them.
  for (const State& s : on) {
    const bool localApplies = s.merge && *s.merge != 0;
    for (const RuleStore* store : {&group, &local}) {
      if (store == &local && !localApplies) continue;
      for (const std::optional<FirewallRule>& rule : store->rules) {
        if (rule && rule->action == FirewallAction::kBlock && rule->app &&
            RuleCoversReply(*rule, s.keys->profile, program, localPort, env,
                            NarrowedRules::kIgnore)) {
          return WindowsFirewallFinding{WindowsFirewallFinding::Kind::kBlockRule, s.keys->profile,
                                        rule->name};
        }
      }
    }
  }

  // No unicast response to a broadcast is let in by the firewall's own exemption; unless a
  // rule allows the port, none gets in (and none does when everything inbound is allowed).
  for (const State& s : on) {
    std::optional<uint32_t> noUnicast =
        Setting(registry, *s.keys, "DisableUnicastResponsesToMulticastBroadcast", 0);
    std::optional<uint32_t> inbound = Setting(registry, *s.keys, "DefaultInboundAction", 1);
    if (!noUnicast || *noUnicast == 0 || !inbound || *inbound == 0) continue;
    const bool localMayApply = !s.merge || *s.merge != 0;
    bool mayAllow = false;
    for (const RuleStore* store : {&group, &local}) {
      if (store == &local && !localMayApply) continue;
      if (store->read == RegRead::kUnreadable) mayAllow = true;
      for (const std::optional<FirewallRule>& rule : store->rules) {
        if (!rule || (rule->action != FirewallAction::kBlock &&
                      RuleCoversReply(*rule, s.keys->profile, program, localPort, env,
                                      NarrowedRules::kAccept))) {
          mayAllow = true;
        }
      }
    }
    if (!mayAllow) {
      return WindowsFirewallFinding{WindowsFirewallFinding::Kind::kNoUnicastResponses,
                                    s.keys->profile, ""};
    }
  }
  return std::nullopt;
}

std::string WindowsFirewallRule(std::string_view programPath) {
  return "name=vkfind dir=in action=allow program=\"" + Printable(programPath) +
         "\" protocol=UDP localport=" + std::to_string(kLocalDiscoveryPort) +
         " remoteip=localsubnet profile=any";
}

std::string WindowsFirewallHintLine(const WindowsFirewallFinding& finding,
                                    std::string_view programPath) {
  const std::string port = std::to_string(kLocalDiscoveryPort);
  const char* profile = "public";
  for (const ProfileKeys& keys : kProfiles) {
    if (keys.profile == finding.profile) profile = keys.name;
  }
  if (finding.kind == WindowsFirewallFinding::Kind::kBlockRule) {
    return "vkfind: no reply came in, and Windows Defender Firewall blocks this program by its "
           "inbound rule \"" +
           Printable(finding.ruleName) + "\": it drops the replies to UDP port " + port +
           ", and no allow rule can let them past it; to let them in, disable or delete that "
           "rule (wf.msc, Inbound Rules)";
  }
  return std::string(
             "vkfind: no reply came in, and Windows Defender Firewall prohibits unicast "
             "responses to broadcasts on the ") +
         profile + " profile: it drops the replies to UDP port " + port +
         " unless a rule allows them; to let them in, run as administrator: netsh advfirewall "
         "firewall add rule " +
         WindowsFirewallRule(programPath);
}

}  // namespace vk
