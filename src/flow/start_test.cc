#include "flow/start.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

struct ArgumentsCase {
  std::wstring_view commandLine;
  std::wstring_view arguments;
};

class ArgumentsAfterProgramTest : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(ArgumentsAfterProgramTest, TakesWhatFollowsTheProgramName) {
  EXPECT_EQ(ArgumentsAfterProgram(GetParam().commandLine), GetParam().arguments);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ArgumentsAfterProgramTest,
    testing::Values(
        ArgumentsCase{L"vkfind-start.exe", L""}, ArgumentsCase{L"", L""},
        ArgumentsCase{L"vkfind-start.exe -i -v", L"-i -v"},
        ArgumentsCase{L"vkfind-start.exe\t \t-n 3", L"-n 3"},
        // A quoted name runs to the next quote, blanks inside it and all.
        ArgumentsCase{L"\"C:\\Program Files\\vkfind\\vkfind-start.exe\" -i",
                      L"-i"},
        // A name has no escapes: a backslash before its closing quote is part of it.
        ArgumentsCase{L"\"C:\\odd\\\" -v", L"-v"},
        // What follows is passed on as written, quotes and trailing blanks included.
        ArgumentsCase{L"start.exe \"a b\" c\\\"d  ", L"\"a b\" c\\\"d  "},
        // A quote in the middle of an unquoted name does not start a quoted part.
        ArgumentsCase{L"st\"art.exe -i", L"-i"},
        // A name whose quote is never closed takes the whole line.
        ArgumentsCase{L"\"C:\\vkfind-start.exe -i", L""}));

TEST(ChildCommandLineTest, QuotesTheProgramAndAddsArgumentsAfterOneSpace) {
  EXPECT_EQ(ChildCommandLine(L"C:\\Program Files\\vkfind\\vkfind.exe", L""),
            L"\"C:\\Program Files\\vkfind\\vkfind.exe\"");
  EXPECT_EQ(ChildCommandLine(L"C:\\Program Files\\vkfind\\vkfind.exe", L"-i \"-n\" 2"),
            L"\"C:\\Program Files\\vkfind\\vkfind.exe\" -i \"-n\" 2");
}

TEST(ChildCommandLineTest, PassesOnWhatTheLauncherWasGiven) {
  const std::wstring_view given = L"\"C:\\Program Files\\vkfind\\vkfind-start.exe\"  -v  -n 1";
  EXPECT_EQ(ChildCommandLine(L"C:\\vk\\vkfind.exe", ArgumentsAfterProgram(given)),
            L"\"C:\\vk\\vkfind.exe\" -v  -n 1");
}

struct FolderCase {
  std::wstring_view localAppData;
  std::wstring_view folder;
};

class SearchFolderTest : public testing::TestWithParam<FolderCase> {};

TEST_P(SearchFolderTest, IsTheUsersOwnAbsoluteFolder) {
  EXPECT_EQ(SearchFolder(GetParam().localAppData), GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(
    LocalAppData, SearchFolderTest,
    testing::Values(
        FolderCase{L"C:\\Users\\ann\\AppData\\Local", L"C:\\Users\\ann\\AppData\\Local\\vkfind"},
        FolderCase{L"d:\\profiles\\ann\\", L"d:\\profiles\\ann\\vkfind"},
        FolderCase{L"E:/Users/ann", L"E:/Users/ann\\vkfind"},
        FolderCase{L"\\\\server\\home\\ann", L"\\\\server\\home\\ann\\vkfind"},
        // Nothing relative to wherever the launcher started.
        FolderCase{L"", L""}, FolderCase{L"AppData\\Local", L""}, FolderCase{L"C:", L""},
        FolderCase{L"C:AppData", L""}, FolderCase{L"\\Users\\ann", L""},
        FolderCase{L"\\\\\\x", L""}, FolderCase{L"1:\\x", L""}));

struct HoldCase {
  bool wroteToStderr;
  uint32_t consoleProcesses;
  bool holds;
};

class HoldsWindowTest : public testing::TestWithParam<HoldCase> {};

TEST_P(HoldsWindowTest, OnlyForALineInAWindowMadeForTheLauncher) {
  EXPECT_EQ(HoldsWindow(GetParam().wroteToStderr, GetParam().consoleProcesses),
            GetParam().holds);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HoldsWindowTest,
    testing::Values(
        // Started from the Start menu: the console is the launcher's alone.
        HoldCase{true, 1, true}, HoldCase{false, 1, false},
        // From a console window or a script: the shell shares the console.
        HoldCase{true, 2, false}, HoldCase{true, 5, false},
        // No console (its output goes to pipes or files).
        HoldCase{true, 0, false}, HoldCase{false, 0, false}));

}  // namespace
}  // namespace vk
