#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/browser.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Restores one environment variable at the end of a test.
class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* v = getenv(name)) value_ = v;
  }
  ~SavedEnv() {
    if (value_) {
      setenv(name_, value_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

// A temp directory of small openers that append one line per call to D/log: their name, then
// each argument in <>. "ok" exits 0, "fail" 3, "killed" dies by SIGKILL, "slow" records after
// a pause, "fdcheck N" records whether descriptor N was inherited; "stays" records its pid and
// session and then runs for a minute, "slowfail" exits 3 after a pause inside the failure
// window, "lingers" records its session after a pause beyond that window; bin/xdg-open is "ok"
// under the name xdg-open, first on PATH. No graphical display unless a test sets one.
class BrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "browser.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    fs::create_directory(dir / "bin");
    fs::create_directory(dir / "empty");
    std::string record = "printf '%s' \"${0##*/}\" >>" + Log() +
                         "\nfor a; do printf ' <%s>' \"$a\" >>" + Log() + "; done\necho >>" +
                         Log() + "\n";
    Script("ok", record + "exit 0\n");
    Script("fail", record + "exit 3\n");
    Script("killed", record + "kill -9 $$\n");
    Script("slow", "sleep 0.2\n" + record);
    Script("fdcheck",
           "if [ -e /proc/$$/fd/$1 ]; then echo \"fd $1 inherited\"; else echo \"fd $1 closed\"; "
           "fi >>" +
               Log() + "\n");
    std::string session = "read -r pid _ _ _ _ sid _ </proc/$$/stat\n";
    Script("stays", session + "echo \"stays $pid $sid\" >>" + Log() + "\nexec sleep 60\n");
    Script("slowfail", "sleep 0.3\n" + record + "exit 3\n");
    Script("lingers", "sleep 2.5\n" + session + "echo \"lingers $sid\" >>" + Log() + "\n");
    Script("bin/xdg-open", record);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("PATH", ((dir / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
    SetBrowserOpenerForTest(nullptr);
  }

  void TearDown() override {
    SetBrowserOpenerForTest(nullptr);
    fs::remove_all(dir);
  }

  void Script(const std::string& name, const std::string& body) {
    std::ofstream(dir / name) << "#!/bin/sh\n" << body;
    fs::permissions(dir / name, static_cast<fs::perms>(0755));
  }

  std::string Log() const { return (dir / "log").string(); }

  std::vector<std::string> LogLines() const {
    std::ifstream in(dir / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Replaces every "D" at a word start with the directory, for readable tables.
  std::string Expand(const std::string& text) const {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      bool wordStart = i == 0 || text[i - 1] == ' ' || text[i - 1] == ':' || text[i - 1] == '<';
      if (text[i] == 'D' && wordStart && i + 1 < text.size() && text[i + 1] == '/') {
        out += dir.string();
      } else {
        out += text[i];
      }
    }
    return out;
  }

  SavedEnv savedBrowser{"BROWSER"};
  SavedEnv savedPath{"PATH"};
  SavedEnv savedDisplay{"DISPLAY"};
  SavedEnv savedWayland{"WAYLAND_DISPLAY"};
  fs::path dir;
};

const char* const kUrl = "file:///tmp/some dir/NODEVICES.html";

struct Case {
  const char* name;
  const char* browser;
  std::vector<std::string> log;  // calls in order; "{U}" stands for the address
  const char* error;             // expected error text after "...for <url>: ", or nullptr
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class BrowserEntries : public BrowserTest, public testing::WithParamInterface<Case> {};

TEST_P(BrowserEntries, RunsTheOpenersInOrder) {
  const Case& c = GetParam();
  setenv("BROWSER", Expand(c.browser).c_str(), 1);
  Status err = OpenInBrowser(kUrl);
  std::vector<std::string> want;
  for (const std::string& line : c.log) {
    std::string w = Expand(line);
    for (size_t at; (at = w.find("{U}")) != std::string::npos;) w.replace(at, 3, kUrl);
    want.push_back(w);
  }
  EXPECT_EQ(LogLines(), want);
  if (c.error == nullptr) {
    EXPECT_EQ(err, std::nullopt) << err->text;
  } else {
    ASSERT_NE(err, std::nullopt);
    EXPECT_EQ(err->text,
              "no browser could be started for " + std::string(kUrl) + ": " + Expand(c.error));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrowserEntries,
    testing::Values(
        Case{"AddressAppended", "D/ok", {"ok <{U}>"}, nullptr},
        Case{"AddressInPlace", "D/ok --new-window %s", {"ok <--new-window> <{U}>"}, nullptr},
        Case{"AddressInsideAWord", "D/ok --url=%s --raise", {"ok <--url={U}> <--raise>"}, nullptr},
        Case{"PercentPercentIsAPercent", "D/ok 100%% %d %", {"ok <100%> <%d> <%> <{U}>"}, nullptr},
        Case{"ExtraSpaces", "   D/ok   a    %s  ", {"ok <a> <{U}>"}, nullptr},
        Case{"EmptyEntriesSkipped", "::D/ok::", {"ok <{U}>"}, nullptr},
        Case{"FirstThatSucceedsWins",
             "D/missing:D/fail:D/killed:D/ok:D/fail",
             {"fail <{U}>", "killed <{U}>", "ok <{U}>"},
             nullptr},
        Case{"ProgramFromPath", "xdg-open --flag", {"xdg-open <--flag> <{U}>"}, nullptr},
        Case{"AllFail",
             "D/missing:D/fail:D/killed",
             {"fail <{U}>", "killed <{U}>"},
             "D/missing: No such file or directory; D/fail: exit status 3; D/killed: killed by "
             "signal 9"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(BrowserTest, AddressIsOneArgumentAndNeverACommand) {
  std::string hostile = "http://x/$(touch " + dir.string() + "/pwned);touch " + dir.string() +
                        "/pwned2 'a' \"b\" %s %% `id` \\ :x";
  setenv("BROWSER", (dir / "ok %s").c_str(), 1);
  ASSERT_EQ(OpenInBrowser(hostile), std::nullopt);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"ok <" + hostile + ">"});
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(dir / "pwned2"));
}

TEST_F(BrowserTest, WithoutBrowserUsesXdgOpen) {
  setenv("PATH", (dir / "bin").c_str(), 1);
  for (const char* browser : {static_cast<const char*>(nullptr), "", " : :"}) {
    if (browser == nullptr) {
      unsetenv("BROWSER");
    } else {
      setenv("BROWSER", browser, 1);
    }
    EXPECT_EQ(OpenInBrowser(kUrl), std::nullopt);
  }
  std::string line = "xdg-open <" + std::string(kUrl) + ">";
  EXPECT_EQ(LogLines(), (std::vector<std::string>{line, line, line}));
}

TEST_F(BrowserTest, MissingXdgOpenIsAnError) {
  unsetenv("BROWSER");
  setenv("PATH", (dir / "empty").c_str(), 1);
  Status err = OpenInBrowser(kUrl);
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->text, "no browser could be started for " + std::string(kUrl) +
                           ": xdg-open: No such file or directory");
}

TEST_F(BrowserTest, WaitsForTheOpenerToExit) {
  setenv("BROWSER", (dir / "slow").c_str(), 1);
  ASSERT_EQ(OpenInBrowser(kUrl), std::nullopt);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"slow <" + std::string(kUrl) + ">"});
}

TEST_F(BrowserTest, AGraphicalBrowserThatStaysOpenIsLeftRunningInASessionOfItsOwn) {
  for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    SCOPED_TRACE(display);
    fs::remove(dir / "log");
    setenv(display, ":7", 1);
    setenv("BROWSER", (dir / "stays").c_str(), 1);
    ASSERT_EQ(OpenInBrowser(kUrl), std::nullopt) << "a browser still running counts as opened";
    unsetenv(display);

    // The script records itself at once, but a loaded machine may start it late.
    std::vector<std::string> lines;
    for (int i = 0; i < 3000 && (lines = LogLines()).empty(); i++) usleep(10000);
    ASSERT_EQ(lines.size(), 1u);
    std::istringstream in(lines[0]);
    std::string word;
    pid_t pid = 0, sid = 0;
    in >> word >> pid >> sid;
    ASSERT_GT(pid, 0) << lines[0];
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the browser was not left running";
    EXPECT_EQ(sid, pid) << "not in a session of its own";
    EXPECT_NE(sid, getsid(0));
    kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST_F(BrowserTest, AGraphicalOpenerThatFailsWithinTheWindowIsAFailure) {
  setenv("DISPLAY", ":7", 1);
  setenv("BROWSER", Expand("D/slowfail:D/ok").c_str(), 1);
  EXPECT_EQ(OpenInBrowser(kUrl), std::nullopt);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"slowfail <" + std::string(kUrl) + ">",
                                                  "ok <" + std::string(kUrl) + ">"}));
}

TEST_F(BrowserTest, ATerminalBrowserIsWaitedForInTheTerminalsSession) {
  setenv("DISPLAY", "", 1);  // set but empty: no display
  setenv("BROWSER", (dir / "lingers").c_str(), 1);
  EXPECT_EQ(OpenInBrowser(kUrl), std::nullopt);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"lingers " + std::to_string(getsid(0))})
      << "returned before the browser ended, or moved it out of the terminal's session";
}

TEST_F(BrowserTest, OpenerInheritsNoDescriptorsOfTheProgram) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // without close-on-exec, as a socket of another part might be
  setenv("BROWSER", (dir.string() + "/fdcheck " + std::to_string(fds[1]) + " %s").c_str(), 1);
  EXPECT_EQ(OpenInBrowser(kUrl), std::nullopt);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"fd " + std::to_string(fds[1]) + " closed"});
}

TEST_F(BrowserTest, TestOpenerReplacesTheSystemsAndNullRestoresIt) {
  setenv("BROWSER", (dir / "ok").c_str(), 1);
  std::vector<std::string> seen;
  SetBrowserOpenerForTest([&](const std::string& url) -> Status {
    seen.push_back(url);
    return Error{"refused"};
  });
  Status err = OpenInBrowser("http://198.51.100.7/DISCOVER.html");
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->text, "refused");
  EXPECT_EQ(seen, std::vector<std::string>{"http://198.51.100.7/DISCOVER.html"});
  EXPECT_TRUE(LogLines().empty());

  SetBrowserOpenerForTest(nullptr);
  EXPECT_EQ(OpenInBrowser("http://198.51.100.7/DISCOVER.html"), std::nullopt);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"ok <http://198.51.100.7/DISCOVER.html>"});
}

}  // namespace
}  // namespace vk
