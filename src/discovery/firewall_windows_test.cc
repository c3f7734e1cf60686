#include "discovery/firewall_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "testing/fake_windows_host.h"

namespace vk {
namespace {

using testing::FakeWindowsHost;
using Kind = WindowsFirewallFinding::Kind;

constexpr const char* kProgram = R"(C:\Program Files\vkfind\vkfind.exe)";
// The key paths are written out again here, so a changed path in the code under test makes these
// tests fail. They are std::string so that "+" can append a profile or rules subkey.
const std::string kLocal =
    R"(SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy)";
const std::string kGroup = R"(SOFTWARE\Policies\Microsoft\WindowsFirewall)";

// The variables for tests that call the matching functions directly. Names are lowered first, so
// %ProgramFiles% and %programfiles% give the same value; a name not listed is unset, as %Unknown%
// needs to be.
std::optional<std::string> Env(const std::string& name) {
  const std::string n = Lower(name);
  if (n == "programfiles") return R"(C:\Program Files)";
  if (n == "systemdrive") return "C:";
  return std::nullopt;
}

TEST(ParseFirewallRuleTest, ReadsWindowsOwnRuleString) {
  // The two literals join into one rule string. It has no LPort, so the port list stays empty, and
  // Desc and Defer are among the fields that leave narrowed false.
  auto rule = ParseFirewallRule(
      R"(v2.30|Action=Block|Active=TRUE|Dir=In|Protocol=17|Profile=Public|)"
      R"(App=C:\Program Files\vkfind\vkfind.exe|Name=vkfind.exe|Desc=vkfind.exe|Defer=User|)");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->action, FirewallAction::kBlock);
  EXPECT_TRUE(rule->active);
  EXPECT_TRUE(rule->inbound);
  EXPECT_EQ(rule->protocol, 17);
  EXPECT_TRUE(rule->localPorts.empty());
  // A single Profile field replaces the default set of all three bits, 7, with 4.
  EXPECT_EQ(rule->profiles, static_cast<unsigned>(FirewallProfile::kPublic));
  EXPECT_EQ(rule->app, std::optional<std::string>(kProgram));
  EXPECT_EQ(rule->name, "vkfind.exe");
  EXPECT_FALSE(rule->narrowed);
  // Without Profile and App the rule is for every profile and program.
  rule = ParseFirewallRule("v2.10|Action=Allow|Active=TRUE|Dir=In|");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->profiles, kAllFirewallProfiles);
  EXPECT_FALSE(rule->app);
  EXPECT_FALSE(rule->protocol);
}

TEST(ParseFirewallRuleTest, WhatIsNoRuleIsAbsent) {
  // Each text has one fault that makes the whole rule absent: no bar after the version, no
  // version, a version other than 2, an unknown keyword, a protocol that is a word or above 255,
  // or a field without "=".
  for (const char* text :
       {"", "v2.30", "Action=Block|Active=TRUE|Dir=In|", "v1.0|Action=Block|", "v3.0|Action=Block|",
        "v2.30|Action=Deny|", "v2.30|Active=yes|", "v2.30|Dir=Both|", "v2.30|Protocol=UDP|",
        "v2.30|Protocol=300|", "v2.30|Action|"}) {
    EXPECT_FALSE(ParseFirewallRule(text)) << text;
  }
}

TEST(RuleCoversReplyTest, RuleStringsAgainstThisProgramsInboundUdpPort) {
  // Ends in a bar so that a case can append further fields. With nothing appended it has no
  // condition on program, port, protocol or profile, and so covers the reply.
  const std::string block = "v2.30|Action=Block|Active=TRUE|Dir=In|";
  struct Case {
    std::string text;
    // Where the two flags differ, the rule matches in all that can be checked and has a condition
    // that cannot, such as RA4=LocalSubnet. A rule that fails on program, port or profile is false
    // in both.
    bool covers;          // for the public profile, rules with conditions of their own left out
    bool coversNarrowed;  // with them
  } cases[] = {
      {block + R"(Protocol=17|App=C:\Program Files\vkfind\vkfind.exe|)", true, true},
      // Keys, keywords and paths in any case.
      {R"(V2.10|action=block|ACTIVE=true|dir=IN|PROTOCOL=17|app=c:\program files\VKFIND\VKFIND.EXE|)",
       true, true},
      // Path forms.
      {block + R"(App=%ProgramFiles%\vkfind\vkfind.exe|)", true, true},
      {block + R"(App=%programfiles%/vkfind/vkfind.exe|)", true, true},
      {block + R"(App=%SystemDrive%\Program Files\vkfind\vkfind.exe|)", true, true},
      {block + R"(App=\\?\C:\Program Files\vkfind\vkfind.exe|)", true, true},
      {block + R"(App=\??\C:\Program Files\vkfind\vkfind.exe|)", true, true},
      {block + R"(App=C:\\Program Files\\vkfind\vkfind.exe|)", true, true},
      {block + R"(App=%Unknown%\vkfind\vkfind.exe|)", false, false},
      {block + R"(App=C:\Program Files\other\vkfind.exe|)", false, false},
      {block + R"(App=C:\Program Files\vkfind\vkfind.exe.old|)", false, false},
      {block + R"(App=D:\Program Files\vkfind\vkfind.exe|)", false, false},
      {block, true, true},  // every program
      // State and direction.
      {R"(v2.30|Action=Block|Active=FALSE|Dir=In|App=C:\Program Files\vkfind\vkfind.exe|)", false,
       false},
      {R"(v2.30|Action=Block|Active=TRUE|Dir=Out|App=C:\Program Files\vkfind\vkfind.exe|)", false,
       false},
      {R"(v2.30|Action=Block|Dir=In|App=C:\Program Files\vkfind\vkfind.exe|)", false, false},
      // Protocols: UDP or every one.
      {block + "Protocol=6|", false, false},
      {block + "Protocol=1|", false, false},
      {block + "Protocol=17|", true, true},
      // Local ports: single, ranges, repeated fields, lists, keywords.
      {block + "Protocol=17|LPort=22092|", true, true},
      {block + "Protocol=17|LPort=22091|", false, false},
      {block + "Protocol=17|LPort=22000-23000|", true, true},
      {block + "Protocol=17|LPort=22093-23000|", false, false},
      {block + "Protocol=17|LPort=80|LPort=22092|", true, true},
      {block + "Protocol=17|LPort=80,443|", false, false},
      {block + "Protocol=17|LPort=80, 22092|", true, true},
      {block + "Protocol=17|LPort2_10=22090-22100|", true, true},
      {block + "Protocol=17|LPort=RPC|", false, false},
      {block + "Protocol=17|LPort=Teredo|LPort=22092|", true, true},
      // Profiles.
      {block + "Profile=Domain|", false, false},
      {block + "Profile=Domain|Profile=Private|", false, false},
      {block + "Profile=Domain|Profile=public|", true, true},
      // Conditions of their own: remote addresses, a service, an interface, unknown fields.
      {block + "RA4=LocalSubnet|", false, true},
      {block + "Svc=dnscache|", false, true},
      {block + "IFType=Wireless|", false, true},
      {block + "Frobnicate=1|", false, true},
      // Neither narrowing nor widening.
      {block + "Name=x|Desc=y|EmbedCtxt=z|Edge=TRUE|Defer=App|", true, true},
  };
  // Two cases worked through: "LPort=80, 22092" gives the ranges 80-80 and 22092-22092, and the
  // second covers the port. "LPort=Teredo|LPort=22092" sets the keyword flag and one range, and
  // the range decides.
  for (const Case& c : cases) {
    auto rule = ParseFirewallRule(c.text);
    // Has to be ASSERT, since the lines below dereference rule.
    ASSERT_TRUE(rule) << c.text;
    EXPECT_EQ(RuleCoversReply(*rule, FirewallProfile::kPublic, kProgram, 22092, Env,
                              NarrowedRules::kIgnore),
              c.covers)
        << c.text;
    EXPECT_EQ(RuleCoversReply(*rule, FirewallProfile::kPublic, kProgram, 22092, Env,
                              NarrowedRules::kAccept),
              c.coversNarrowed)
        << c.text;
  }
}

TEST(SameWindowsPathTest, UncAndLongPathForms) {
  EXPECT_TRUE(
      SameWindowsPath(R"(\\?\UNC\server\share\vkfind.exe)", R"(\\server\share\vkfind.exe)", Env));
  // A single leading backslash is a path on the current drive and not a server name, so the pair
  // at the start must not be folded into one.
  EXPECT_FALSE(SameWindowsPath(R"(\server\share\vkfind.exe)", R"(\\server\share\vkfind.exe)", Env));
  // Only the letters A to Z are folded.
  EXPECT_TRUE(SameWindowsPath("C:\\\xc3\xa9\\A.exe", "c:\\\xc3\xa9\\a.EXE", Env));
  // The two names differ in the bytes of one accented letter, small in one and capital in the
  // other. Those bytes are left as they are, so the paths stay different.
  EXPECT_FALSE(SameWindowsPath("C:\\\xc3\xa9\\a.exe", "C:\\\xc3\x89\\a.exe", Env));
}

// A local rule as Windows writes one when its prompt for the program is declined.
const std::string kBlockRule =
    R"(v2.30|Action=Block|Active=TRUE|Dir=In|Protocol=17|App=C:\Program Files\vkfind\vkfind.exe|)"
    "Name=vkfind.exe|Defer=User|";
// Differs from kBlockRule in more than the action: it names the program through a variable and is
// narrowed by RA4. Rows that use it therefore also depend on variable lookup and on narrowed allow
// rules being counted.
const std::string kAllowRule =
    R"(v2.30|Action=Allow|Active=TRUE|Dir=In|Protocol=17|LPort=22092|RA4=LocalSubnet|)"
    R"(App=%ProgramFiles%\vkfind\vkfind.exe|Name=vkfind|)";

// One registry number to set before the search; name is the value's name under key.
struct Dword {
  std::string key;
  const char* name;
  uint32_t value;
};

// Built from kLocal, which must stay defined above it: objects of one source file are initialized
// in the order of their definitions.
const Dword kPublicOn{kLocal + R"(\PublicProfile)", "EnableFirewall", 1};
// Gives no finding by itself, because a profile that is not known to be on is not examined; the
// rows pair it with kPublicOn.
const Dword kPublicNoUnicast{kLocal + R"(\PublicProfile)",
                             "DisableUnicastResponsesToMulticastBroadcast", 1};

TEST(FindWindowsFirewallBlockTest, ProfilesPoliciesAndRules) {
  struct Expect {
    Kind kind;
    FirewallProfile profile;
    std::string rule;
  };
  struct Case {
    const char* what;
    std::vector<Dword> dwords;
    std::vector<std::string> localRules;
    std::vector<std::string> groupRules;
    std::optional<Expect> want;
    std::vector<std::string> unreadable = {};
  } cases[] = {
      {"nothing set", {}, {}, {}, std::nullopt},
      {"a block rule, firewall state unknown", {}, {kBlockRule}, {}, std::nullopt},
      {"a block rule",
       {kPublicOn},
       {kBlockRule},
       {},
       Expect{Kind::kBlockRule, FirewallProfile::kPublic, "vkfind.exe"}},
      {"a block rule, firewall off",
       {{kLocal + R"(\PublicProfile)", "EnableFirewall", 0}},
       {kBlockRule},
       {},
       std::nullopt},
      {"a block rule, firewall on by group policy",
       {{kLocal + R"(\PublicProfile)", "EnableFirewall", 0},
        {kGroup + R"(\PublicProfile)", "EnableFirewall", 1}},
       {kBlockRule},
       {},
       Expect{Kind::kBlockRule, FirewallProfile::kPublic, "vkfind.exe"}},
      {"a block rule, firewall off by group policy",
       {kPublicOn, {kGroup + R"(\PublicProfile)", "EnableFirewall", 0}},
       {kBlockRule},
       {},
       std::nullopt},
      {"a block rule, the group policy's state unreadable",
       {kPublicOn},
       {kBlockRule},
       {},
       std::nullopt,
       {kGroup + R"(\PublicProfile)"}},
      {"a private-profile block rule, the private profile's firewall on",
       {kPublicOn, {kLocal + R"(\StandardProfile)", "EnableFirewall", 1}},
       {kBlockRule + "Profile=Private|"},
       {},
       Expect{Kind::kBlockRule, FirewallProfile::kPrivate, "vkfind.exe"}},
      {"a private-profile block rule, only the public profile's firewall on",
       {kPublicOn},
       {kBlockRule + "Profile=Private|"},
       {},
       std::nullopt},
      {"group policy names the private profile its own way",
       {{kGroup + R"(\PrivateProfile)", "EnableFirewall", 1}},
       {kBlockRule + "Profile=Private|"},
       {},
       Expect{Kind::kBlockRule, FirewallProfile::kPrivate, "vkfind.exe"}},
      {"a group-policy block rule",
       {kPublicOn},
       {},
       {kBlockRule},
       Expect{Kind::kBlockRule, FirewallProfile::kPublic, "vkfind.exe"}},
      {"a local block rule that group policy leaves out",
       {kPublicOn, {kGroup + R"(\PublicProfile)", "AllowLocalPolicyMerge", 0}},
       {kBlockRule},
       {},
       std::nullopt},
      {"a block rule beats an allow rule",
       {kPublicOn},
       {kAllowRule, kBlockRule},
       {},
       Expect{Kind::kBlockRule, FirewallProfile::kPublic, "vkfind.exe"}},
      {"a block rule for every program",
       {kPublicOn},
       {"v2.30|Action=Block|Active=TRUE|Dir=In|Protocol=17|Name=all|"},
       {},
       std::nullopt},
      {"a block rule for remote addresses only",
       {kPublicOn},
       {kBlockRule + "RA4=203.0.113.0/24|"},
       {},
       std::nullopt},
      {"a disabled block rule",
       {kPublicOn},
       {R"(v2.30|Action=Block|Active=FALSE|Dir=In|App=C:\Program Files\vkfind\vkfind.exe|)"},
       {},
       std::nullopt},
      {"a block rule for another program",
       {kPublicOn},
       {R"(v2.30|Action=Block|Active=TRUE|Dir=In|App=C:\Tools\other.exe|Name=other|)"},
       {},
       std::nullopt},
      {"no unicast responses, no rule",
       {kPublicOn, kPublicNoUnicast},
       {},
       {},
       Expect{Kind::kNoUnicastResponses, FirewallProfile::kPublic, ""}},
      {"no unicast responses, firewall off",
       {{kLocal + R"(\PublicProfile)", "EnableFirewall", 0}, kPublicNoUnicast},
       {},
       {},
       std::nullopt},
      {"no unicast responses, an allow rule",
       {kPublicOn, kPublicNoUnicast},
       {kAllowRule},
       {},
       std::nullopt},
      {"no unicast responses, a group-policy allow rule",
       {kPublicOn, kPublicNoUnicast},
       {},
       {kAllowRule},
       std::nullopt},
      {"no unicast responses, an allow rule for every program and protocol",
       {kPublicOn, kPublicNoUnicast},
       {"v2.30|Action=Allow|Active=TRUE|Dir=In|"},
       {},
       std::nullopt},
      {"no unicast responses, an allow rule for another program",
       {kPublicOn, kPublicNoUnicast},
       {R"(v2.30|Action=Allow|Active=TRUE|Dir=In|App=C:\Tools\other.exe|)"},
       {},
       Expect{Kind::kNoUnicastResponses, FirewallProfile::kPublic, ""}},
      {"no unicast responses, a TCP allow rule",
       {kPublicOn, kPublicNoUnicast},
       {"v2.30|Action=Allow|Active=TRUE|Dir=In|Protocol=6|"},
       {},
       Expect{Kind::kNoUnicastResponses, FirewallProfile::kPublic, ""}},
      {"no unicast responses, a disabled allow rule",
       {kPublicOn, kPublicNoUnicast},
       {"v2.30|Action=Allow|Active=FALSE|Dir=In|"},
       {},
       Expect{Kind::kNoUnicastResponses, FirewallProfile::kPublic, ""}},
      {"no unicast responses, an outbound allow rule",
       {kPublicOn, kPublicNoUnicast},
       {"v2.30|Action=Allow|Active=TRUE|Dir=Out|"},
       {},
       Expect{Kind::kNoUnicastResponses, FirewallProfile::kPublic, ""}},
      {"no unicast responses, an allow rule for another port",
       {kPublicOn, kPublicNoUnicast},
       {"v2.30|Action=Allow|Active=TRUE|Dir=In|Protocol=17|LPort=22091|"},
       {},
       Expect{Kind::kNoUnicastResponses, FirewallProfile::kPublic, ""}},
      {"no unicast responses, a local allow rule group policy leaves out",
       {kPublicOn, kPublicNoUnicast, {kGroup + R"(\PublicProfile)", "AllowLocalPolicyMerge", 0}},
       {kAllowRule},
       {},
       Expect{Kind::kNoUnicastResponses, FirewallProfile::kPublic, ""}},
      {"no unicast responses by group policy",
       {kPublicOn,
        {kGroup + R"(\PublicProfile)", "DisableUnicastResponsesToMulticastBroadcast", 1}},
       {},
       {},
       Expect{Kind::kNoUnicastResponses, FirewallProfile::kPublic, ""}},
      {"unicast responses allowed by group policy",
       {kPublicOn,
        kPublicNoUnicast,
        {kGroup + R"(\PublicProfile)", "DisableUnicastResponsesToMulticastBroadcast", 0}},
       {},
       {},
       std::nullopt},
      {"no unicast responses, everything inbound allowed",
       {kPublicOn, kPublicNoUnicast, {kLocal + R"(\PublicProfile)", "DefaultInboundAction", 0}},
       {},
       {},
       std::nullopt},
      {"no unicast responses, a rule that cannot be read",
       {kPublicOn, kPublicNoUnicast},
       {"v9|Action=Allow|"},
       {},
       std::nullopt},
      {"no unicast responses, the local rules unreadable",
       {kPublicOn, kPublicNoUnicast},
       {},
       {},
       std::nullopt,
       {kLocal + R"(\FirewallRules)"}},
      {"no unicast responses, the setting unreadable",
       {kPublicOn, kPublicNoUnicast},
       {},
       {},
       std::nullopt,
       {kGroup + R"(\PublicProfile)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWindowsHost r;
    r.program = kProgram;
    r.env["programfiles"] = R"(C:\Program Files)";
    for (const Dword& d : c.dwords) r.dwords[d.key][d.name] = d.value;
    int n = 0;
    for (const std::string& rule : c.localRules) {
      r.strings[kLocal + R"(\FirewallRules)"].emplace_back("{rule-" + std::to_string(++n) + "}",
                                                           rule);
    }
    for (const std::string& rule : c.groupRules) {
      r.strings[kGroup + R"(\FirewallRules)"].emplace_back("{rule-" + std::to_string(++n) + "}",
                                                           rule);
    }
    r.unreadable.insert(c.unreadable.begin(), c.unreadable.end());
    auto got = FindWindowsFirewallBlock(r, 22092);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::tie(got->kind, got->profile, got->ruleName),
                std::tie(c.want->kind, c.want->profile, c.want->rule));
    }
    // Without its own path the program cannot be told in any rule: nothing is said.
    r.program.clear();
    EXPECT_FALSE(FindWindowsFirewallBlock(r, 22092));
  }
}

TEST(WindowsFirewallHintLineTest, NamesTheFirewallWhatItFoundAndTheWayIn) {
  EXPECT_EQ(
      WindowsFirewallHintLine({Kind::kBlockRule, FirewallProfile::kPublic, "vkfind.exe"}, kProgram),
      "vkfind: no reply came in, and Windows Defender Firewall blocks this program by its "
      "inbound rule \"vkfind.exe\": it drops the replies to UDP port 22092, and no allow "
      "rule can let them past it; to let them in, disable or delete that rule (wf.msc, "
      "Inbound Rules)");
  EXPECT_EQ(
      WindowsFirewallHintLine({Kind::kNoUnicastResponses, FirewallProfile::kPrivate, ""}, kProgram),
      "vkfind: no reply came in, and Windows Defender Firewall prohibits unicast responses "
      "to broadcasts on the private profile: it drops the replies to UDP port 22092 unless "
      "a rule allows them; to let them in, run as administrator: netsh advfirewall "
      "firewall add rule name=vkfind dir=in action=allow "
      "program=\"C:\\Program Files\\vkfind\\vkfind.exe\" protocol=UDP localport=22092 "
      "remoteip=localsubnet profile=any");
  // A rule's name is the store's text: what would break the line is not printed as it is.
  EXPECT_NE(
      WindowsFirewallHintLine({Kind::kBlockRule, FirewallProfile::kDomain, "a\nb\x1b"}, kProgram)
          .find("inbound rule \"a?b?\": "),
      std::string::npos);
}

}  // namespace
}  // namespace vk
