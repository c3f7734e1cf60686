/*
 * Checks the format of the fatal line and the status the process ends with.
 */
#include "common/fatal.h"

#include <gtest/gtest.h>

#include <ctime>

namespace vk {
namespace {

TEST(FatalLineTest, StampAndLineEnd) {
  struct tm t {};
  // struct tm counts years from 1900 and months from 0.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(FatalLine("open NODEVICES.html: denied", t),
            "2024/01/05 07:08:09 open NODEVICES.html: denied\n");
  EXPECT_EQ(FatalLine("ends\n", t), "2024/01/05 07:08:09 ends\n");
  EXPECT_EQ(FatalLine("", t), "2024/01/05 07:08:09 \n");
}

TEST(FatalDeathTest, ExitNowEndsWithTheStatus) {
  // EXPECT_EXIT runs the call in a child process, so the test survives it.
  EXPECT_EXIT(ExitNow(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(ExitNow(2), ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace vk
