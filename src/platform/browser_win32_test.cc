#include "platform/browser_win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/browser.h"
#include "platform/win32_util.h"

namespace vk {
namespace {

TEST(ShellLaunchOutcomeTest, EveryShellCodeUpTo32IsAFailure) {
  struct Case {
    intptr_t result;
    uint32_t lastError;
    const char* want;  // nullptr: success
  };
  const std::string fileNotFound = SystemMessage(2);
  const std::string accessDenied = SystemMessage(5);
  const Case cases[] = {
      {33, 0, nullptr},
      {42, 5, nullptr},  // a stale last error after a success is not looked at
      {0, 0, "invalid argument"},
      {0, 997, "Overlapped I/O operation is in progress."},
      {2, 2, fileNotFound.c_str()},  // SE_ERR_FNF
      {5, 5, accessDenied.c_str()},  // SE_ERR_ACCESSDENIED
      {31, 0, "invalid argument"},   // SE_ERR_NOASSOC without a last error
      {32, 997, "Overlapped I/O operation is in progress."},
      {1, 0, "invalid argument"},
  };
  for (const Case& c : cases) {
    Status got = ShellLaunchOutcome(c.result, c.lastError);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.result;
      continue;
    }
    ASSERT_TRUE(got) << c.result << " must count as failed";
    EXPECT_EQ(got->text, c.want) << c.result;
  }
  EXPECT_NE(fileNotFound.rfind("errno", 0), 0u) << "the system has a text for code 2";
}

TEST(OpenInBrowserWindowsTest, ShellRefusalOfAMissingFileIsAnError) {
  // A file that does not exist (and has no handler) is refused by the shell with a code of 32 or
  // less; that is a failed launch.
  Status err = OpenInBrowser("C:\\vkfind-no-such-dir\\page.vkfind-no-such-type");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->text.empty());
}

}  // namespace
}  // namespace vk
