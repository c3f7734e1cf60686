// The address of the no-devices page, on every platform (this file runs under Wine as well).
#include "flow/nodevices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/os.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// One row of the table below: FileAddress(path, style) must give address exactly. The name ends up
// in the GoogleTest test name, so it must be unique among the rows and hold only letters, digits
// and underscores.
struct AddressCase {
  const char* name;
  PathStyle style;
  std::string path;
  std::string address;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) {
  *os << c.name;
}

class FileAddressOf : public testing::TestWithParam<AddressCase> {};

TEST_P(FileAddressOf, EscapesOnlyWhatABrowserWouldMisread) {
  const AddressCase& c = GetParam();
  EXPECT_EQ(FileAddress(c.path, c.style), c.address);
}

using S = PathStyle;
// Literals with non-ASCII bytes are split where a hex digit follows: a \x escape takes every hex
// digit after it, so \x9F and the letter e would merge into one out-of-range value. In
// PercentThatLooksEscaped, p%41 must become p%2541, which decodes back to p%41; left alone it
// would decode to pA.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileAddressOf,
    testing::Values(
        // Nothing to escape: exactly "file://" and the path, byte for byte.
        AddressCase{"Plain", S::kPosix, "/home/ann/NODEVICES.html",
                    "file:///home/ann/NODEVICES.html"},
        AddressCase{"Space", S::kPosix, "/home/ann/my dir/NODEVICES.html",
                    "file:///home/ann/my dir/NODEVICES.html"},
        AddressCase{"NonAscii", S::kPosix,
                    "/home/ann/Gr\xC3\xBC\xC3\x9F"
                    "e/NODEVICES.html",
                    "file:///home/ann/Gr\xC3\xBC\xC3\x9F"
                    "e/NODEVICES.html"},
        AddressCase{"OtherPunctuation", S::kPosix, "/a/[x]{y}^`\"<>!$&'()*+,;=:@~-_./N",
                    "file:///a/[x]{y}^`\"<>!$&'()*+,;=:@~-_./N"},
        // What a browser reads as an escape, a fragment, a query or a drive letter's colon.
        AddressCase{"Percent", S::kPosix, "/a/100%/N", "file:///a/100%25/N"},
        AddressCase{"PercentThatLooksEscaped", S::kPosix, "/a/p%41/N", "file:///a/p%2541/N"},
        AddressCase{"Hash", S::kPosix, "/a/a#b/N", "file:///a/a%23b/N"},
        AddressCase{"Question", S::kPosix, "/a/q?x/N", "file:///a/q%3Fx/N"},
        AddressCase{"Bar", S::kPosix, "/C|/N", "file:///C%7C/N"},
        AddressCase{"Backslash", S::kPosix, "/a/b\\c/N", "file:///a/b%5Cc/N"},
        AddressCase{"ControlBytes", S::kPosix, std::string("/a/\x01\t\n\r\x1F\x7F/N"),
                    "file:///a/%01%09%0A%0D%1F%7F/N"},
        AddressCase{"Mix", S::kPosix, "/x/C# 100% \xC3\xA9t\xC3\xA9?#%/N",
                    "file:///x/C%23 100%25 \xC3\xA9t\xC3\xA9%3F%23%25/N"},
        // Windows: the shell takes the address back as a path, escapes undecoded; all stays.
        AddressCase{"WindowsPlain", S::kWindows, "C:\\Projects\\NODEVICES.html",
                    "file://C:\\Projects\\NODEVICES.html"},
        AddressCase{"WindowsSpaceAndNonAscii", S::kWindows,
                    "C:\\Users\\Ann\\My Gr\xC3\xBC\xC3\x9F"
                    "e\\NODEVICES.html",
                    "file://C:\\Users\\Ann\\My Gr\xC3\xBC\xC3\x9F"
                    "e\\NODEVICES.html"},
        AddressCase{"WindowsHash", S::kWindows, "C:\\Projects\\C#\\NODEVICES.html",
                    "file://C:\\Projects\\C#\\NODEVICES.html"},
        AddressCase{"WindowsPercent", S::kWindows, "D:\\100%\\N", "file://D:\\100%\\N"},
        AddressCase{"WindowsShare", S::kWindows, "\\\\srv\\a#b\\N", "file://\\\\srv\\a#b\\N"},
        AddressCase{"WindowsMix", S::kWindows, "C:\\a b\\#%\xC3\xA9\\N",
                    "file://C:\\a b\\#%\xC3\xA9\\N"}),
    [](const auto& p) { return std::string(p.param.name); });

// The page's address is the absolute path of the working directory's file, in this system's own
// form, escaped where the system's opener decodes escapes.
TEST(NoDevicesPageAddress, IsTheWorkingDirectorysFileEscaped) {
  // The working directory belongs to the whole process, so it is saved here and put back for each
  // folder.
  const fs::path old = fs::current_path();
  const fs::path base = fs::temp_directory_path() / "vkfind-address";
  std::error_code ec;
  // Clears what an interrupted run left: create_directories returns false for a folder that
  // already exists, which would fail the assertion below. The ec overload reports a failure there
  // instead of throwing.
  fs::remove_all(base, ec);
  struct Folder {
    const char* name;  // UTF-8
    const char* escaped;
  };
  for (const Folder& f :
       {Folder{"plain", "plain"}, Folder{"C#", "C%23"}, Folder{"100% sure", "100%25 sure"},
        Folder{"Gr\xC3\xBC\xC3\x9F"
               "e #1",
               "Gr\xC3\xBC\xC3\x9F"
               "e %231"}}) {
    SCOPED_TRACE(f.name);
    const std::string utf8 = f.name;
    // Going through u8string makes the bytes UTF-8 on every platform; a path built from a plain
    // char string on Windows is read in the current code page.
    const fs::path dir = base / fs::path(std::u8string(utf8.begin(), utf8.end()));
    ASSERT_TRUE(fs::create_directories(dir));
    fs::current_path(dir);
    Result<std::string> page = AbsolutePath("NODEVICES.html");
    Result<std::string> address = NoDevicesPageAddress();
    // Goes back before the next assertion: a failed ASSERT returns from the test at once and would
    // leave later tests in this folder.
    fs::current_path(old);
    ASSERT_TRUE(page.ok());
    ASSERT_TRUE(address.ok());
    const std::string& path = page.value();
    const std::string tail = std::string(f.name) +
                             (NativePathStyle() == PathStyle::kWindows ? "\\" : "/") +
                             "NODEVICES.html";
    ASSERT_TRUE(path.ends_with(tail)) << path;
    const std::string head = path.substr(0, path.size() - tail.size());
    // The expectation below uses head as it stands, which works only when nothing in it needs
    // escaping.
    ASSERT_EQ(FileAddress(head, NativePathStyle()), "file://" + head) << "a plain temp dir";
    const bool windows = NativePathStyle() == PathStyle::kWindows;
    EXPECT_EQ(address.value(), "file://" + head + (windows ? f.name : f.escaped) +
                                   (NativePathStyle() == PathStyle::kWindows ? "\\" : "/") +
                                   "NODEVICES.html");
  }
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace vk
