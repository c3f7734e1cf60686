#include "discovery/firewall_hint.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "discovery/firewall_windows.h"
#include "testing/fake_windows_host.h"

namespace vk {
namespace {

// Files and directories given by path; records every path looked at.
class FakeFiles : public HostFiles {
 public:
  std::map<std::string, std::string> files;
  // Kept apart from files: a directory may list a name with no file behind it, which is how a
  // process that has ended is given below.
  std::map<std::string, std::vector<std::string>> dirs;
  // Mutable because Read and List are const in HostFiles and still have to record.
  mutable std::vector<std::string> looked;

  std::optional<std::string> Read(const std::string& path) const override {
    looked.push_back(path);
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> List(const std::string& dir) const override {
    // The added slash tells a listing from a read of the same path: List("/proc") is recorded as
    // "/proc/".
    looked.push_back(dir + "/");
    auto it = dirs.find(dir);
    return it == dirs.end() ? std::vector<std::string>{} : it->second;
  }
};

constexpr const char* kUfwConf = "/etc/ufw/ufw.conf";

TEST(DetectHostFirewallTest, UfwIsReadAsUfwReadsItsConfiguration) {
  struct Case {
    std::optional<std::string> conf;
    HostFirewall want;
  } cases[] = {
      {std::nullopt, HostFirewall::kNone},
      {"", HostFirewall::kNone},
      {"# /etc/ufw/ufw.conf\n#\n\nENABLED=yes\nLOGLEVEL=low\n", HostFirewall::kUfw},
      {"ENABLED=no\nLOGLEVEL=low\n", HostFirewall::kNone},
      // A comment, also after blanks, is no setting, and a commented-out line overrides none.
      {"#ENABLED=yes\n", HostFirewall::kNone},
      {"  #ENABLED=yes\n", HostFirewall::kNone},
      {"\t# ENABLED=yes\n", HostFirewall::kNone},
      {"ENABLED=no\n #ENABLED=yes\n", HostFirewall::kNone},
      {"ENABLED=yes\n#ENABLED=no\n", HostFirewall::kUfw},
      {"  ENABLED=yes  \r\n", HostFirewall::kUfw},
      {"enabled=YES", HostFirewall::kUfw},
      {"ENABLED=\"yes\"\n", HostFirewall::kUfw},
      {"ENABLED='yes'\n", HostFirewall::kUfw},
      {"ENABLED=yes\nENABLED=no\n", HostFirewall::kNone},  // the last line of a key wins
      {"ENABLED=no\nENABLED=yes\n", HostFirewall::kUfw},
      {"ENABLED =yes\n", HostFirewall::kNone},  // another key to ufw
      {"ENABLED=yesterday\n", HostFirewall::kNone},
      {"IPV6=yes\n", HostFirewall::kNone},
      {"ENABLED\n", HostFirewall::kNone},
  };
  for (const Case& c : cases) {
    FakeFiles f;
    // Without conf the path stays out of the map and Read returns nullopt; with "" there is a file
    // with no text. The two are separate cases.
    if (c.conf) f.files[kUfwConf] = *c.conf;
    EXPECT_EQ(DetectHostFirewall(f), c.want) << c.conf.value_or("(no file)");
  }
}

// Each case gives the /proc listing and the comm files separately. The newline that ends a comm
// text must not spoil the match, while "firewalld-x" shows that a name which merely begins with
// firewalld is no match.
TEST(DetectHostFirewallTest, FirewalldIsARunningProcessOfThatName) {
  struct Case {
    std::vector<std::string> proc;
    std::map<std::string, std::string> comms;
    HostFirewall want;
  } cases[] = {
      {{}, {}, HostFirewall::kNone},
      {{"1", "42", "self"},
       {{"/proc/1/comm", "init\n"}, {"/proc/42/comm", "firewalld\n"}},
       HostFirewall::kFirewalld},
      {{"42"}, {{"/proc/42/comm", "firewalld-x\n"}}, HostFirewall::kNone},
      {{"42"}, {{"/proc/42/comm", "python3\n"}}, HostFirewall::kNone},
      // Only process directories count, and a process that ended meanwhile reads as nothing.
      {{"self", "7"}, {{"/proc/self/comm", "firewalld\n"}}, HostFirewall::kNone},
      {{"4x2"}, {{"/proc/4x2/comm", "firewalld\n"}}, HostFirewall::kNone},
  };
  for (const Case& c : cases) {
    FakeFiles f;
    f.dirs["/proc"] = c.proc;
    f.files = c.comms;
    EXPECT_EQ(DetectHostFirewall(f), c.want) << ::testing::PrintToString(c.proc);
  }
  // Running firewalld comes before ufw's configuration.
  FakeFiles both;
  both.dirs["/proc"] = {"9"};
  both.files = {{"/proc/9/comm", "firewalld\n"}, {kUfwConf, "ENABLED=yes\n"}};
  EXPECT_EQ(DetectHostFirewall(both), HostFirewall::kFirewalld);
}

TEST(FirewallHintTest, OnlyAfterRequestsWithNotOneDatagramAndAnActiveFirewall) {
  FakeFiles ufw;
  ufw.files[kUfwConf] = "ENABLED=yes\n";
  const std::string ufwLine = FirewallHintLine(HostFirewall::kUfw);
  struct Case {
    int64_t requests;
    int64_t datagrams;
    bool firewall;
    bool lines;
    bool looks;  // whether the files are looked at
  } cases[] = {
      {1, 0, true, true, true},    // asked, nothing came: the line
      {4, 0, true, true, true},    // every attempt of two sockets
      {1, 0, false, false, true},  // no firewall seen: nothing to say
      {1, 1, true, false, false},  // something came back: the firewall let it in
      {0, 0, true, false, false},  // nothing was asked (-n 0, or no socket)
      {-3, 0, true, false, false},
  };
  for (const Case& c : cases) {
    FakeFiles f = c.firewall ? ufw : FakeFiles{};
    f.looked.clear();
    testing::FakeWindowsHost none;
    auto hint = FirewallHint(c.requests, c.datagrams, f, none);
    SCOPED_TRACE(::testing::Message()
                 << c.requests << " requests, " << c.datagrams << " datagrams");
    EXPECT_EQ(hint, c.lines ? std::optional(ufwLine) : std::nullopt);
    EXPECT_EQ(!f.looked.empty(), c.looks);
  }
}

// A registry whose Windows Defender Firewall blocks the program by a rule.
testing::FakeWindowsHost BlockingRegistry() {
  testing::FakeWindowsHost r;
  r.program = R"(C:\vk\vkfind.exe)";
  r.dwords[R"(SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\)"
           R"(PublicProfile)"]["EnableFirewall"] = 1;
  r.strings[R"(SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\)"
            R"(FirewallRules)"] = {
      {"{1}", R"(v2.30|Action=Block|Active=TRUE|Dir=In|App=C:\vk\vkfind.exe|Name=vkfind.exe|)"}};
  return r;
}

TEST(FirewallHintTest, WindowsDefenderFirewallIsToldFromTheRegistryUnderTheSameConditions) {
  const testing::FakeWindowsHost blocking = BlockingRegistry();
  const std::string line = WindowsFirewallHintLine(
      {WindowsFirewallFinding::Kind::kBlockRule, FirewallProfile::kPublic, "vkfind.exe"},
      blocking.program);
  FakeFiles noFiles;
  EXPECT_EQ(FirewallHint(1, 0, noFiles, blocking), line);
  for (auto [requests, datagrams] : {std::pair<int64_t, int64_t>{1, 1}, {0, 0}}) {
    testing::FakeWindowsHost r = BlockingRegistry();
    EXPECT_EQ(FirewallHint(requests, datagrams, noFiles, r), std::nullopt);
    EXPECT_EQ(r.reads, 0) << requests << " requests, " << datagrams << " datagrams";
  }
  // A firewall told from files is named first.
  FakeFiles ufw;
  ufw.files[kUfwConf] = "ENABLED=yes\n";
  EXPECT_EQ(FirewallHint(1, 0, ufw, blocking), FirewallHintLine(HostFirewall::kUfw));
}

TEST(FirewallHintTest, EachLineNamesItsFirewallAndTheCommandThatAllowsThePort) {
  EXPECT_EQ(FirewallHintLine(HostFirewall::kUfw),
            "vkfind: no reply came in, and the ufw firewall is enabled: it may drop the replies to "
            "UDP port 22092; to let them in, run: ufw allow vkfind");
  EXPECT_EQ(FirewallHintLine(HostFirewall::kFirewalld),
            "vkfind: no reply came in, and firewalld is running: it may drop the replies to UDP "
            "port 22092; to let them in, run: firewall-cmd --add-service=vkfind");
  // No firewall gives an empty string here, whereas FirewallHint reports the same state as an
  // absent value.
  EXPECT_EQ(FirewallHintLine(HostFirewall::kNone), "");
}

}  // namespace
}  // namespace vk
