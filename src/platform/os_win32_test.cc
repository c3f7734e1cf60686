#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "common/console.h"
#include "platform/os.h"
#include "platform/win32_util.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A fresh temporary directory as the working directory of one test.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("vkfind-os-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(dir_, ec);
  }
  fs::path old_, dir_;
};

TEST_F(InTempDir, AbsolutePathHasDriveLetterAndBackslashes) {
  auto p = AbsolutePath("NODEVICES.html");
  ASSERT_TRUE(p.ok()) << p.error().text;
  const std::string& s = p.value();
  ASSERT_GE(s.size(), 3u);
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(s[0]))) << s;
  EXPECT_EQ(s.substr(1, 2), ":\\") << s;
  EXPECT_EQ(s.find('/'), std::string::npos) << s;
  EXPECT_TRUE(s.ends_with("\\NODEVICES.html")) << s;
  EXPECT_EQ(fs::path(s), fs::absolute("NODEVICES.html"));
}

TEST_F(InTempDir, FileBytesAreWrittenUntranslated) {
  const std::string page = "<HTML>70%\n";
  {
    auto f = OsFile::OpenReadWrite("page.html", 0755);
    ASSERT_TRUE(f.ok()) << f.error().text;
    ASSERT_FALSE(f.value().Write(page));
    ASSERT_FALSE(f.value().Close());
  }
  EXPECT_EQ(ReadAll("page.html"), page) << "a line feed stays one byte";

  std::ofstream("long.html", std::ios::binary) << std::string(30, 'x');
  {
    auto f = OsFile::OpenReadWrite("long.html", 0755);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f.value().Write(page));
  }  // closed by the destructor
  EXPECT_EQ(ReadAll("long.html"), page + std::string(30 - page.size(), 'x'))
      << "without truncation the tail stays";
  {
    auto f = OsFile::OpenReadWrite("long.html", 0755);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f.value().Write("abc"));
    ASSERT_FALSE(f.value().Truncate());
    ASSERT_FALSE(f.value().Write(page));
  }
  EXPECT_EQ(ReadAll("long.html"), page) << "truncation starts again at the first byte";
  EXPECT_EQ(GetFileAttributesW(L"page.html") & FILE_ATTRIBUTE_READONLY, 0u)
      << "mode 755 leaves the file writable";
}

TEST_F(InTempDir, OpenFailuresCarryTheSystemReason) {
  {
    auto f = OsFile::OpenReadWrite("ro.html", 0444);
    ASSERT_TRUE(f.ok()) << f.error().text;
  }
  EXPECT_NE(GetFileAttributesW(L"ro.html") & FILE_ATTRIBUTE_READONLY, 0u);
  // Wine keeps the read-only attribute as Unix permission bits, which do not stop a root user.
  if (!RunningUnderWine()) {
    auto again = OsFile::OpenReadWrite("ro.html", 0755);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text, SystemMessage(ERROR_ACCESS_DENIED));
  }

  fs::create_directory("NODEVICES.html");
  auto dir = OsFile::OpenReadWrite("NODEVICES.html", 0755);
  ASSERT_FALSE(dir.ok());
  EXPECT_FALSE(dir.error().text.empty());
}

TEST_F(InTempDir, InfoCountsHardLinks) {
  std::ofstream("own.html", std::ios::binary) << "own";
  std::ofstream("precious", std::ios::binary) << "precious";
  ASSERT_TRUE(CreateHardLinkW(L"linked.html", L"precious", nullptr)) << GetLastError();
  for (auto [name, links] : {std::pair{"own.html", 1u}, std::pair{"linked.html", 2u}}) {
    auto f = OsFile::OpenReadWrite(name, 0755);
    ASSERT_TRUE(f.ok()) << name << ": " << f.error().text;
    auto info = f.value().Info();
    ASSERT_TRUE(info.ok()) << name << ": " << info.error().text;
    EXPECT_TRUE(info.value().regular) << name;
    EXPECT_EQ(info.value().links, links) << name;
  }
  EXPECT_EQ(ReadAll("precious"), "precious");
}

// Creates a file symbolic link at link naming target; false when no link was made: Windows lets
// only privileged or developer-mode processes make one, and Wine 8 reports success but makes none.
bool MakeFileSymlink(const wchar_t* link, const wchar_t* target) {
  if (!CreateSymbolicLinkW(link, target, SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      !CreateSymbolicLinkW(link, target, 0)) {
    return false;
  }
  DWORD attributes = GetFileAttributesW(link);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST_F(InTempDir, SymbolicLinksAreNeverFollowed) {
  std::ofstream("precious", std::ios::binary) << "precious";
  if (!MakeFileSymlink(L"to-file.html", L"precious") ||
      !MakeFileSymlink(L"dangling.html", L"missing")) {
    GTEST_SKIP() << "no symbolic link could be made here (no privilege, or Wine without "
                    "reparse points)";
  }
  for (const char* name : {"to-file.html", "dangling.html"}) {
    auto f = OsFile::OpenReadWrite(name, 0755);
    ASSERT_FALSE(f.ok()) << name << " was opened";
    EXPECT_EQ(f.error().text, SystemMessage(kErrorStoppedOnSymlink)) << name;
    EXPECT_NE(GetFileAttributesW(Widen(name).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u)
        << name << " is still the link";
  }
  EXPECT_EQ(ReadAll("precious"), "precious");
  EXPECT_EQ(GetFileAttributesW(L"missing"), INVALID_FILE_ATTRIBUTES) << "nothing at the target";
}

TEST(StdStreamWindowsTest, LinesEndInABareLineFeed) {
  // Standard output goes to a pipe for the duration of the write; the bytes must arrive as given.
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
  Console().Println("Found device:       ", "198.51.100.7");
  WriteOut("Created 2 sockets\n");
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(writeEnd);
  std::string got;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  CloseHandle(readEnd);
  EXPECT_EQ(got, "Found device:        198.51.100.7\nCreated 2 sockets\n");
}

}  // namespace
}  // namespace vk
