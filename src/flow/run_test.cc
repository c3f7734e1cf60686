#include "flow/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/console.h"

namespace vk {
namespace {

// Runs RunFlow with recording steps, so nothing is searched, written or opened.
class RunFlowTest : public testing::Test {
 protected:
  void SetUp() override {
    SetOutputSinkForTest([this](std::string_view text) { out += text; });
  }
  void TearDown() override { SetOutputSinkForTest(nullptr); }

  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "./vkfind");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    RunSteps steps{
        .globalInit = [this] { calls.push_back("init"); },
        .search =
            [this](bool v, bool i, int64_t n) {
              calls.push_back("search " + Text(v) + " " + Text(i) + " " + Text(n));
            },
        .noneFound = [this] { calls.push_back("nonefound"); },
        .writeErr = [this](std::string_view text) { err += text; },
    };
    return RunFlow(static_cast<int>(args.size()), argv.data(), steps);
  }

  std::string out, err;
  std::vector<std::string> calls;
};

const char* const kUsage =
    "Usage of ./vkfind:\n"
    "  -i\tShow all devices (dont launch web page)\n"
    "  -n int\n"
    "    \tNumber of retries (default 2)\n"
    "  -v\tVerbose show more information\n";

TEST_F(RunFlowTest, PlainRunSearchesWithDefaultsThenShowsTheNoDevicesPage) {
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "search false false 2", "nonefound"}));
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(RunFlowTest, VerbosePrintsTheBannerFirstAndPassesTheValuesOn) {
  EXPECT_EQ(Run({"-v", "-n", "-1"}), 0);
  EXPECT_EQ(out, " Verbose mode\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "search true false -1", "nonefound"}));
}

TEST_F(RunFlowTest, InfoNeverShowsTheNoDevicesPage) {
  EXPECT_EQ(Run({"-i", "-n=0"}), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "search false true 0"}));
}

TEST_F(RunFlowTest, HelpPrintsTheUsageAloneAndRunsNothing) {
  for (const char* help : {"-h", "-help", "--help", "-help=x"}) {
    err.clear();
    EXPECT_EQ(Run({"-v", help}), 0) << help;
    EXPECT_EQ(err, kUsage) << help;
  }
  EXPECT_EQ(out, "");
  EXPECT_TRUE(calls.empty());
}

TEST_F(RunFlowTest, BadCommandLinePrintsTheMessageThenTheUsageAndRunsNothing) {
  EXPECT_EQ(Run({"-v", "-x"}), 2);
  EXPECT_EQ(err, std::string("flag provided but not defined: -x\n") + kUsage);
  EXPECT_EQ(out, "");  // no banner: it comes after parsing
  EXPECT_TRUE(calls.empty());
}

TEST_F(RunFlowTest, UsageNamesTheProgramAsStarted) {
  std::string name = "/opt/some dir/vkfind";
  std::vector<char*> argv{name.data(), const_cast<char*>("-n"), nullptr};
  RunSteps steps{.globalInit = [] {},
                 .search = [](bool, bool, int64_t) {},
                 .noneFound = [] {},
                 .writeErr = [this](std::string_view text) { err += text; }};
  EXPECT_EQ(RunFlow(2, argv.data(), steps), 2);
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), "flag needs an argument: -n\n");
  EXPECT_NE(err.find("\nUsage of /opt/some dir/vkfind:\n  -i\t"), std::string::npos);
}

TEST_F(RunFlowTest, NoArgumentsAtAllIsAPlainRun) {
  std::vector<char*> argv{nullptr};
  RunSteps steps{.globalInit = [] {},
                 .search = [](bool, bool, int64_t) {},
                 .noneFound = [] {},
                 .writeErr = [this](std::string_view text) { err += text; }};
  EXPECT_EQ(RunFlow(0, argv.data(), steps), 0);
  // argc 0 means no flags: the run goes on, and nothing reads argv[0].
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace vk
