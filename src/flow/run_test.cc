#include "flow/run.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/fatal.h"
#include "common/sys.h"

namespace vk {
namespace {

// Runs RunFlow with recording steps, so nothing is searched, written or opened: the search
// comes to searchOutcome, the no-devices page to noneFoundResult.
class RunFlowTest : public ::testing::Test {
 protected:
  RunSteps Steps() {
    return RunSteps{
        .globalInit = [this] { calls.push_back("init"); },
        .search =
            [this](const Flags& f) {
              calls.push_back("search " + Text(f.verbose) + " " + Text(f.info) + " " +
                              Text(f.attempts));
              return searchOutcome;
            },
        .noneFound =
            [this] {
              calls.push_back("nonefound");
              return noneFoundResult;
            },
        .console = Console([this](std::string_view text) { out += text; },
                           [this](std::string_view text) { err += text; }),
    };
  }

  int Run(std::vector<std::string> args) {
    // Inserted before any pointer is taken, since growing the vector can move the strings. The
    // closing null is not counted in argc: Run({"-v"}) passes argc 2 and three pointers.
    args.insert(args.begin(), "./vkfind");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return RunFlow(static_cast<int>(args.size()), argv.data(), Steps());
  }

  SearchOutcome searchOutcome = NoneFound{};
  // Empty means success, so the page step succeeds unless a test sets an error.
  Status noneFoundResult;
  std::string out, err;
  std::vector<std::string> calls;
};

// A fatal line as FatalLine makes it for text, at any time.
std::regex FatalLineOf(const std::string& text) {
  // The text goes into the pattern unescaped, so a dot in it matches any character and other
  // special characters keep their regex meaning.
  return std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + text + "\n");
}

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
  // -1 follows -n as its value and is not read as a flag; it reaches the search unchanged.
  EXPECT_EQ(Run({"-v", "-n", "-1"}), 0);
  EXPECT_EQ(out, " Verbose mode\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "search true false -1", "nonefound"}));
}

TEST_F(RunFlowTest, InfoNeverShowsTheNoDevicesPage) {
  EXPECT_EQ(Run({"-i", "-n=0"}), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "search false true 0"}));
}

TEST_F(RunFlowTest, AnOpenedPageEndsTheRunWithStatus0AndNoNoDevicesPage) {
  searchOutcome = PageOpened{};
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "search false false 2"}));
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(RunFlowTest, FailuresAreOneFatalLineAndStatus1) {
  const Error launch{"no browser could be started for http://x: y"};
  const Error write{"open NODEVICES.html: Is a directory"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    SearchOutcome search;
    Status noneFound;
    // Refers to launch or write above, which outlive the table.
    const Error& want;
    std::vector<std::string> calls;
  } cases[] = {
      // A failed launch ends the run at once, with or without -i, and no page is written.
      {"launch", {}, LaunchFailed{launch}, std::nullopt, launch, {"init", "search false false 2"}},
      {"launch, -i",
       {"-i"},
       LaunchFailed{launch},
       std::nullopt,
       launch,
       {"init", "search false true 2"}},
      {"no-devices page",
       {},
       NoneFound{},
       write,
       write,
       {"init", "search false false 2", "nonefound"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    out.clear();
    err.clear();
    searchOutcome = c.search;
    noneFoundResult = c.noneFound;
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_EQ(calls, c.calls);
    // regex_match must cover all of err, so a second line or any extra text fails the case.
    EXPECT_TRUE(std::regex_match(err, FatalLineOf(c.want.text))) << err;
    EXPECT_EQ(out, "");
  }
}

TEST_F(RunFlowTest, TheFatalLineCarriesTheLocalTimeOfTheFailure) {
  searchOutcome = LaunchFailed{Error{"boom"}};
  const time_t before = time(nullptr);
  EXPECT_EQ(Run({}), 1);
  const time_t after = time(nullptr);
  bool matched = false;
  // The clock may tick during the run, so each second from before to after is tried: with 100 and
  // 101, the line may carry either.
  for (time_t t = before; t <= after; t++) matched |= err == FatalLine("boom", LocalTime(t));
  EXPECT_TRUE(matched) << err;
}

TEST_F(RunFlowTest, HelpPrintsTheUsageAloneAndRunsNothing) {
  // The leading -v shows that a help request wins over a valid flag before it, without the banner.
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
  // Built by hand because Run always passes ./vkfind. The -n comes last and has no value, which is
  // the error wanted.
  std::vector<char*> argv{name.data(), const_cast<char*>("-n"), nullptr};
  EXPECT_EQ(RunFlow(2, argv.data(), Steps()), 2);
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), "flag needs an argument: -n\n");
  EXPECT_NE(err.find("\nUsage of /opt/some dir/vkfind:\n  -i\t"), std::string::npos);
}

TEST_F(RunFlowTest, NoArgumentsAtAllIsAPlainRun) {
  std::vector<char*> argv{nullptr};
  EXPECT_EQ(RunFlow(0, argv.data(), Steps()), 0);
  // argc 0 means no flags: the run goes on, and nothing reads argv[0].
  EXPECT_EQ(err, "");
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "search false false 2", "nonefound"}));
}

}  // namespace
}  // namespace vk
