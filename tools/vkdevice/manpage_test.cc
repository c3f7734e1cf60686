// The man page of vkdevice quotes its synopsis, its options with their arguments and its event
// lines from the --help text; these tests hold each quote against the text, so the page lists
// exactly the options the simulator takes.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"
#include "testing/manpage_text.h"

namespace vkdev {
namespace {

class ManPageTest : public testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::string> text = vk::testing::manpage::ReadFile(VKFIND_MAN_DIR "/vkdevice.1");
    ASSERT_TRUE(text.has_value()) << "cannot read " VKFIND_MAN_DIR "/vkdevice.1";
    page = std::move(*text);
    std::istringstream in(UsageText());
    for (std::string line; std::getline(in, line);) help.push_back(line);
  }

  std::string page;
  std::vector<std::string> help;
};

TEST_F(ManPageTest, SynopsisIsTheUsageLine) {
  std::string synopsis;
  for (const std::string& line : vk::testing::manpage::Block(page, "synopsis")) {
    synopsis += (synopsis.empty() ? "" : " ") + line;
  }
  ASSERT_FALSE(help.empty());
  EXPECT_EQ("Usage: " + synopsis, help[0]);
}

// An option line of the help text starts with two spaces and a dash; the option and its argument
// run up to the first two spaces.
TEST_F(ManPageTest, OptionsAreTheOnesOfTheHelpTextWithTheSameArguments) {
  std::set<std::string> fromHelp;
  for (const std::string& line : help) {
    if (line.rfind("  -", 0) != 0) continue;
    fromHelp.insert(line.substr(2, line.find("  ", 2) - 2));
  }
  const std::vector<std::string> tags = vk::testing::manpage::Tags(page, "options");
  const std::set<std::string> fromPage(tags.begin(), tags.end());
  EXPECT_EQ(fromPage.size(), tags.size()) << "an option is listed twice";
  EXPECT_EQ(fromPage, fromHelp);
}

TEST_F(ManPageTest, EventLinesAreTheHelpTextsOwn) {
  std::vector<std::string> events;
  bool in = false;
  for (const std::string& line : help) {
    if (line.rfind("Event lines", 0) == 0) {
      in = true;
    } else if (in && line.empty()) {
      break;
    } else if (in) {
      events.push_back(line.substr(2));
    }
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(vk::testing::manpage::Block(page, "events"), events);
}

}  // namespace
}  // namespace vkdev
