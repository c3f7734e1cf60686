#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "flow/nodevices.h"
#include "flow/run.h"
#include "platform/browser.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

std::string Page() {
  std::string page;
  for (std::string_view piece : NoDevicesPagePieces()) page += piece;
  return page;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The uid and gid that fatal-path children switch to when run as root, where mode bits alone
// would never refuse an open.
constexpr uid_t kNobody = 65534;

// In a child process: gives up root so that permission bits apply; no-op for other users.
void DropRootInChild() {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(77);
}

// Each test runs in a fresh working directory, with a recorder as the browser.
class NoDevicesPageTest : public testing::Test {
 protected:
  void SetUp() override {
    oldCwd = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "nodevices.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = fs::canonical(pattern);
    fs::current_path(dir);
  }

  void TearDown() override {
    fs::current_path(oldCwd);
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }

  // Records each address it is given and opens nothing.
  BrowserOpener Recorder() {
    return [this](const std::string& url) -> Status {
      opened.push_back(url);
      return std::nullopt;
    };
  }

  // In a death-test child, a call of this browser ends the child with status 42, never 1.
  static Status FailOnBrowserCall(const std::string&) { _exit(42); }

  // The rest of a run whose search found nothing, on the process's own streams, with open as
  // the browser: returns the run's exit status.
  static int RunThatFoundNothing(const BrowserOpener& open) {
    char name[] = "vkfind";
    char* argv[] = {name, nullptr};
    RunSteps steps{
        .globalInit = [] {},
        .search = [](const Flags&) -> SearchOutcome { return NoneFound{}; },
        .noneFound = [&open] { return ShowNoDevicesPage(open); },
        .console = Console(),
    };
    return RunFlow(1, argv, steps);
  }

  static std::string FatalLinePattern(const std::string& text) {
    std::string escaped;
    for (char c : text) {
      if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) escaped += '\\';
      escaped += c;
    }
    return "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + escaped + "\n$";
  }

  fs::path oldCwd, dir;
  fs::path file() const { return dir / "NODEVICES.html"; }
  std::vector<std::string> opened;
};

TEST(NoDevicesPage, IsTheElevenPiecesOfOneLine) {
  const std::vector<size_t> lengths{25, 7, 116, 105, 56, 75, 68, 8, 108, 125, 71};
  const auto& pieces = NoDevicesPagePieces();
  for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].size(), lengths[i]) << i + 1;
  std::string page = Page();
  EXPECT_EQ(page.size(), 764u);
  EXPECT_EQ(page.find('\n'), page.size() - 1);
  EXPECT_EQ(page.find('\r'), std::string::npos);
  EXPECT_NE(page.find("width:70%;"), std::string::npos);
  EXPECT_NE(page.find("width:100%;"), std::string::npos);
  EXPECT_EQ(page.find("%%"), std::string::npos);
  EXPECT_EQ(std::count(page.begin(), page.end(), '%'), 2);
  EXPECT_NE(page.find("There are no devices currently known on your network."), std::string::npos);
  for (unsigned char c : page) EXPECT_LT(c, 0x80);
}

struct Leftover {
  const char* name;
  std::optional<std::string> before;  // absent: no file
};
void PrintTo(const Leftover& c, std::ostream* os) {
  *os << c.name;
}

class NoDevicesLeftover : public NoDevicesPageTest, public testing::WithParamInterface<Leftover> {};

TEST_P(NoDevicesLeftover, FileHoldsExactlyThePageAndIsOpenedByAbsolutePath) {
  if (GetParam().before) WriteFile(file(), *GetParam().before);
  ASSERT_EQ(ShowNoDevicesPage(Recorder()), std::nullopt);
  EXPECT_EQ(ReadFile(file()), Page());
  EXPECT_EQ(opened, std::vector<std::string>{"file://" + file().string()});
}

INSTANTIATE_TEST_SUITE_P(Cases, NoDevicesLeftover,
                         testing::Values(Leftover{"NoFile", std::nullopt},
                                         Leftover{"EmptyFile", ""}, Leftover{"EarlierRun", Page()},
                                         Leftover{"Shorter", "old page"},
                                         // A longer file must not keep a stale tail after the page.
                                         Leftover{"Longer", std::string(5000, 'x')},
                                         Leftover{"LongerByOne", Page() + "!"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(NoDevicesPageTest, CreatedFileHasMode755) {
  mode_t old = umask(022);
  Status err = WriteNoDevicesPage("NODEVICES.html");
  umask(old);
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(fs::status(file()).permissions(), static_cast<fs::perms>(0755));
}

TEST_F(NoDevicesPageTest, GoesIntoTheWorkingDirectoryWhereverTheCallerRuns) {
  fs::create_directory(dir / "sub");
  fs::current_path(dir / "sub");
  ASSERT_EQ(ShowNoDevicesPage(Recorder()), std::nullopt);
  EXPECT_EQ(ReadFile(dir / "sub" / "NODEVICES.html"), Page());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(opened,
            std::vector<std::string>{"file://" + (dir / "sub" / "NODEVICES.html").string()});
}

TEST_F(NoDevicesPageTest, ARunThatFoundNothingOpensThePageAndEndsWithStatus0) {
  EXPECT_EQ(RunThatFoundNothing(Recorder()), 0);
  EXPECT_EQ(ReadFile(file()), Page());
  EXPECT_EQ(opened.size(), 1u);
}

// A failure of open, write or close; set up in the test's directory by the parent, and in the
// child (after the fork) by childSetup; untouched checks afterwards that nothing but the page's
// own file was changed.
struct Failure {
  const char* name;
  void (*setup)(const fs::path& dir);
  void (*childSetup)();
  std::string message;
  void (*untouched)(const fs::path& dir) = [](const fs::path&) {};
};
void PrintTo(const Failure& c, std::ostream* os) {
  *os << c.name;
}

void Nothing() {}

// In a child process: files may grow to 100 bytes, and a longer write fails instead of killing.
void LimitFileSizeInChild() {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 100;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(78);
}

class NoDevicesFailure : public NoDevicesPageTest, public testing::WithParamInterface<Failure> {};

TEST_P(NoDevicesFailure, IsOneFatalLineWithStatus1AndNoBrowser) {
  const Failure& f = GetParam();
  f.setup(dir);
  EXPECT_EXIT(
      {
        f.childSetup();
        ExitNow(RunThatFoundNothing(FailOnBrowserCall));
      },
      testing::ExitedWithCode(1), FatalLinePattern(f.message));
  f.untouched(dir);
  if (f.childSetup == Nothing) {
    // The same failure as a value, without ending the process.
    Status err = ShowNoDevicesPage(Recorder());
    ASSERT_NE(err, std::nullopt);
    EXPECT_EQ(err->text, f.message);
    EXPECT_TRUE(opened.empty());
    f.untouched(dir);
  }
}

// What a planted link points at, and what it holds before and after a run.
const std::string kPrecious = "someone else's data\n";

void PlantPrecious(const fs::path& d) {
  WriteFile(d / "precious", kPrecious);
}

void PreciousUnchanged(const fs::path& d) {
  EXPECT_EQ(ReadFile(d / "precious"), kPrecious);
}

void SymlinkToPreciousKept(const fs::path& d) {
  PreciousUnchanged(d);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "NODEVICES.html")));
  EXPECT_EQ(fs::read_symlink(d / "NODEVICES.html"), d / "precious");
}

const std::string kTooManyLinks = "open NODEVICES.html: Too many levels of symbolic links";

INSTANTIATE_TEST_SUITE_P(
    Cases, NoDevicesFailure,
    testing::Values(
        Failure{"DirectoryOfThatName",
                [](const fs::path& d) { fs::create_directory(d / "NODEVICES.html"); }, Nothing,
                "open NODEVICES.html: Is a directory"},
        Failure{"WorkingDirectoryRemoved", [](const fs::path& d) { fs::remove(d); }, Nothing,
                "open NODEVICES.html: No such file or directory"},
        // Whoever can write into the directory must not be able to steer the page elsewhere.
        Failure{"SymbolicLinkToAFile",
                [](const fs::path& d) {
                  PlantPrecious(d);
                  fs::create_symlink(d / "precious", d / "NODEVICES.html");
                },
                Nothing, kTooManyLinks, SymlinkToPreciousKept},
        Failure{"DanglingSymbolicLink",
                [](const fs::path& d) { fs::create_symlink(d / "target", d / "NODEVICES.html"); },
                Nothing, kTooManyLinks,
                [](const fs::path& d) {
                  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "target")));
                  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "NODEVICES.html")));
                }},
        Failure{"SymbolicLinkToADevice",
                [](const fs::path& d) { fs::create_symlink("/dev/full", d / "NODEVICES.html"); },
                Nothing, kTooManyLinks},
        Failure{"HardLinkToAnotherFile",
                [](const fs::path& d) {
                  PlantPrecious(d);
                  fs::create_hard_link(d / "precious", d / "NODEVICES.html");
                },
                Nothing, "open NODEVICES.html: File has other hard links",
                [](const fs::path& d) {
                  PreciousUnchanged(d);
                  EXPECT_EQ(fs::hard_link_count(d / "NODEVICES.html"), 2u);
                }},
        Failure{
            "Pipe",
            [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "NODEVICES.html").c_str(), 0644), 0); },
            Nothing, "open NODEVICES.html: Not a regular file",
            [](const fs::path& d) { EXPECT_TRUE(fs::is_fifo(d / "NODEVICES.html")); }},
        Failure{"ReadOnlyFile",
                [](const fs::path& d) {
                  WriteFile(d / "NODEVICES.html", "keep");
                  if (geteuid() == 0) {
                    ASSERT_EQ(chown(d.c_str(), kNobody, kNobody), 0);
                    ASSERT_EQ(chown((d / "NODEVICES.html").c_str(), kNobody, kNobody), 0);
                  }
                  fs::permissions(d / "NODEVICES.html", static_cast<fs::perms>(0444));
                },
                DropRootInChild, "open NODEVICES.html: Permission denied"},
        Failure{"UnwritableDirectory",
                [](const fs::path& d) {
                  if (geteuid() == 0) {
                    ASSERT_EQ(chown(d.c_str(), kNobody, kNobody), 0);
                  }
                  fs::permissions(d, static_cast<fs::perms>(0555));
                },
                DropRootInChild, "open NODEVICES.html: Permission denied"},
        // Write failures are fatal too: an unreadable half page must not be shown as the page.
        Failure{"FileSizeLimit", [](const fs::path&) {}, LimitFileSizeInChild,
                "write NODEVICES.html: File too large"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(NoDevicesPageTest, CutShortPageKeepsWhatWasWritten) {
  // The child writes up to the limit and stops at the first refused write.
  EXPECT_EXIT(
      {
        LimitFileSizeInChild();
        ExitNow(RunThatFoundNothing(FailOnBrowserCall));
      },
      testing::ExitedWithCode(1), "File too large");
  EXPECT_EQ(ReadFile(file()), Page().substr(0, 100));
}

TEST_F(NoDevicesPageTest, FailedBrowserLaunchIsFatalAndLeavesTheFile) {
  EXPECT_EXIT(
      {
        ExitNow(RunThatFoundNothing([](const std::string& url) -> Status {
          return Error{"no browser could be started for " + url + ": xdg-open: exit status 3"};
        }));
      },
      testing::ExitedWithCode(1),
      FatalLinePattern("no browser could be started for file://" + file().string() +
                       ": xdg-open: exit status 3"));
  EXPECT_EQ(ReadFile(file()), Page());
}

}  // namespace
}  // namespace vk
