// The man page quotes the usage listing and the messages of vkfind; these tests hold each quote
// against what the code prints, so the page cannot drift from the program.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "discovery/failure_cause.h"
#include "discovery/firewall_hint.h"
#include "discovery/firewall_windows.h"
#include "discovery/no_reply_hint.h"
#include "discovery/reply_reader.h"
#include "flow/flags.h"
#include "flow/nodevices.h"
#include "flow/run.h"
#include "probe/report.h"
#include "testing/manpage_text.h"

namespace vk {
namespace {

// Reads the page anew for each test. VKFIND_MAN_DIR has to be a string literal, because it is
// joined to the file name at compile time.
class ManPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::string> text = vk::testing::manpage::ReadFile(VKFIND_MAN_DIR "/vkfind.1");
    // A fatal failure in SetUp makes the test body be skipped, so no test goes on with an empty
    // page.
    ASSERT_TRUE(text.has_value()) << "cannot read " VKFIND_MAN_DIR "/vkfind.1";
    page = std::move(*text);
  }

  std::string page;
};

// Ends each line with a line feed, the last one too, which is the form UsageText returns. No lines
// give an empty string.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST_F(ManPageTest, UsageListingIsTheOneOfAProgramStartedAsVkfind) {
  EXPECT_EQ(Joined(vk::testing::manpage::Block(page, "usage")), UsageText("vkfind"));
}

// Each example is a line "$ vkfind ARGS" and the message it prints before the usage listing.
TEST_F(ManPageTest, EveryBadCommandLineExampleGivesItsMessageTheUsageAndStatus2) {
  const std::vector<std::string> lines = vk::testing::manpage::Block(page, "bad-flags");
  // Without this an empty block would pass, as the loop would never run. The even count checked
  // next keeps lines[i + 1] in range.
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.size() % 2, 0u);
  for (size_t i = 0; i < lines.size(); i += 2) {
    SCOPED_TRACE(lines[i]);
    // Words are split at white space alone, with no shell quoting, so an example in the page can't
    // have an argument that contains a space.
    std::istringstream words(lines[i]);
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    ASSERT_GE(args.size(), 2u);
    ASSERT_EQ(args[0], "$");
    // With the "$" gone, "vkfind" is argv[0], the name the usage listing is expected to show.
    args.erase(args.begin());
    // These pointers lead into the strings of args, which must stay unchanged until RunFlow
    // returns. The closing null is not part of the count passed.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string err;
    bool ran = false;
    // Every step, and any write to standard output, sets ran; only standard error is collected. A
    // bad command line must therefore end before any work starts.
    RunSteps steps{
        .globalInit = [&] { ran = true; },
        .search = [&](const Flags&) -> SearchOutcome {
          ran = true;
          return NoneFound{};
        },
        .noneFound = [&]() -> Status {
          ran = true;
          return std::nullopt;
        },
        .console = Console([&](std::string_view) { ran = true; },
                           [&](std::string_view text) { err += text; }),
    };
    EXPECT_EQ(RunFlow(static_cast<int>(args.size()), argv.data(), steps), 2);
    EXPECT_EQ(err, lines[i + 1] + "\n" + UsageText("vkfind"));
    EXPECT_FALSE(ran);
  }
}

TEST_F(ManPageTest, FatalLineExampleIsWhatAnUnwritablePageGives) {
  const std::vector<std::string> lines = vk::testing::manpage::Block(page, "fatal");
  ASSERT_EQ(lines.size(), 1u);

  // The example's case: a directory holds the page's name.
  char dir[] = "/tmp/vkfind-man-XXXXXX";
  // mkdtemp writes the final name over the X's, so dir is an array and not a pointer to a literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/" + std::string(kNoDevicesFile);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // The result is kept and checked only after the cleanup, so a failed check leaves no directories
  // behind. The inner directory goes first because rmdir removes only empty ones.
  Status err = WriteNoDevicesPage(path);
  rmdir(path.c_str());
  rmdir(dir);
  ASSERT_TRUE(err.has_value());

  // tm counts years from 1900 and months from 0, so this is 1 May 2024, 12:00:00.
  struct tm when {};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 4;
  when.tm_mday = 1;
  when.tm_hour = 12;
  // The temporary path does not show up in the error, since WriteNoDevicesPage names
  // kNoDevicesFile whatever path it is given.
  EXPECT_EQ(FatalLine(err->text, when), lines[0] + "\n");
}

TEST_F(ManPageTest, LossLineExampleIsWhatTheReaderSaysForItsCase) {
  const std::vector<std::string> lines = vk::testing::manpage::Block(page, "loss");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LossLine(2718, Endpoint{IPAddr::V4(198, 51, 100, 1), 22092, ""}, 425984), lines[0]);
}

// Comparing whole vectors also fixes the order, ufw before firewalld, and fails on an extra line
// in the page.
TEST_F(ManPageTest, FirewallLinesAreTheOnesForUfwAndFirewalld) {
  EXPECT_EQ(vk::testing::manpage::Block(page, "firewall"),
            (std::vector<std::string>{FirewallHintLine(HostFirewall::kUfw),
                                      FirewallHintLine(HostFirewall::kFirewalld)}));
}

TEST_F(ManPageTest, WindowsFirewallLinesAreTheOnesForABlockRuleAndTheProhibition) {
  using Kind = WindowsFirewallFinding::Kind;
  // A raw string, so the backslashes stand as they do in the page.
  const std::string program = R"(C:\Program Files\vkfind\vkfind.exe)";
  EXPECT_EQ(vk::testing::manpage::Block(page, "windows-firewall"),
            (std::vector<std::string>{
                WindowsFirewallHintLine({Kind::kBlockRule, FirewallProfile::kPublic, "vkfind.exe"},
                                        program),
                WindowsFirewallHintLine({Kind::kNoUnicastResponses, FirewallProfile::kPublic, ""},
                                        program)}));
}

TEST_F(ManPageTest, NoReplyLinesAreTheSelfAssignedAndWslOnes) {
  Interface eth0{.index = 2, .name = "eth0", .flags = kFlagUp | kFlagBroadcast};
  eth0.addrs = std::vector<ListedAddress>{
      {ListedAddress::Kind::kPrefixed, IPAddr::V4(169, 254, 12, 3), "", 16}};
  struct Wsl final : HostFiles {
    std::optional<std::string> Read(const std::string&) const override {
      return "5.15.153.1-microsoft-standard-WSL2\n";
    }
    std::vector<std::string> List(const std::string&) const override { return {}; }
  } wsl;
  EXPECT_EQ(vk::testing::manpage::Block(page, "no-reply"),
            NoReplyLines(1, 0, wsl, [&] { return Result<std::vector<Interface>>({eth0}); }));
}

// The lab's link: this computer at 198.51.100.1/24 on eth0, the device on it or elsewhere.
const ReplyInterface kManEth0{"eth0", {{IPAddr::V4(198, 51, 100, 1), 24}}};
const IPAddr kManFar = IPAddr::V4(203, 0, 113, 10);
const IPAddr kManNear = IPAddr::V4(198, 51, 100, 10);

TEST_F(ManPageTest, AnsweredLinesAreTheOnesOfTheirCauses) {
  auto line = [](FailureKind kind, const IPAddr& device, std::optional<ProxyUse> proxy,
                 bool defaultRoute) {
    return FailedDeviceLine(ClassifyFailure(kind, "", device, kManEth0, proxy, defaultRoute));
  };
  EXPECT_EQ(
      vk::testing::manpage::Block(page, "answered"),
      (std::vector<std::string>{line(FailureKind::kUnreachable, kManFar, std::nullopt, false),
                                line(FailureKind::kTimedOut, kManFar, std::nullopt, true),
                                line(FailureKind::kRefused, kManNear, std::nullopt, false),
                                line(FailureKind::kReset, kManNear, std::nullopt, false),
                                line(FailureKind::kTimedOut, kManNear, std::nullopt, false),
                                line(FailureKind::kRefused, kManNear,
                                     ProxyUse{"http_proxy", "http://192.0.2.1:3128"}, false)}));
}

TEST_F(ManPageTest, InfoLineOfAnotherNetworkEndsWithItsCause) {
  const std::string reason =
      "Failed to connect to 203.0.113.10 port 22091 after 0 ms: Couldn't connect to server "
      "(Network is unreachable)";
  const FailureCause cause =
      ClassifyFailure(FailureKind::kUnreachable, reason, kManFar, kManEth0, std::nullopt, false);
  std::string out;
  ReportProbeOutcome(ProbeOutcome(Error{reason}, FailureKind::kUnreachable), RunFlags{.info = true},
                     Console([&](std::string_view t) { out += t; }, [](std::string_view) {}),
                     kManFar, InfoCauseSuffix(cause));
  EXPECT_EQ(Joined(vk::testing::manpage::Block(page, "answered-info")), out);
}

TEST_F(ManPageTest, LinkLocalLinesAreTheOnesWithAndWithoutOtherAddresses) {
  const std::string page6 = "http://[fe80::10]:22091/DISCOVER.html";
  const FailureCause far =
      ClassifyFailure(FailureKind::kUnreachable, "", kManFar, kManEth0, std::nullopt, false);
  EXPECT_EQ(vk::testing::manpage::Block(page, "link-local"),
            (std::vector<std::string>{LinkLocalPageLine(page6, {far}, {kManEth0}),
                                      LinkLocalPageLine(page6, {}, {kManEth0})}));
}

// The one Windows firewall rule: the installer adds it, and the man page and the README give the
// command that adds it for the installed program, all as WindowsFirewallRule writes it.
TEST_F(ManPageTest, WindowsFirewallRuleIsTheOneOfInstallerReadmeAndManPage) {
  const std::string command =
      "netsh advfirewall firewall add rule " +
      WindowsFirewallRule(R"(C:\Program Files\vkfind\vkfind.exe)");
  EXPECT_EQ(vk::testing::manpage::Block(page, "windows-rule"),
            std::vector<std::string>{"> " + command});

  std::optional<std::string> readme = vk::testing::manpage::ReadFile(VKFIND_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme.has_value());
  std::vector<std::string> quoted;
  std::istringstream lines(*readme);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("advfirewall firewall add") != std::string::npos) quoted.push_back(line);
  }
  EXPECT_EQ(quoted, std::vector<std::string>{"    " + command});

  std::optional<std::string> nsis =
      vk::testing::manpage::ReadFile(VKFIND_SOURCE_DIR "/packaging/windows/NSIS.template.in");
  ASSERT_TRUE(nsis.has_value());
  EXPECT_NE(nsis->find("!define FIREWALL_RULE '" + WindowsFirewallRule(R"($INSTDIR\vkfind.exe)") +
                       "'\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vk
