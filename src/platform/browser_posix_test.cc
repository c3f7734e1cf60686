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
// window, "lingers" records its session after a pause beyond that window; "speaks" writes a
// line to each of its output streams and records where its streams lead, "chatty" does so too,
// then waits for the file D/go, writes 300 kB to standard error, records the write's status and
// runs for a minute; "handsover" leaves a child running for a minute, records its pid and says so
// on standard error, "saysfail" gives its reason on standard error in two parts and exits 3;
// bin/xdg-open is "ok" under the name xdg-open, first on PATH. No graphical display unless a test
// sets one.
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
    std::string streams =
        "echo \"streams $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
        "$(readlink /proc/$$/fd/2)\" >>" +
        Log() + "\n";
    Script("speaks", streams + "echo 'to out'\necho 'to err' >&2\n");
    Script("chatty",
           "printf 'starting up\\n' >&2\nprintf 'no line end' >&2\n" + session +
               "echo \"chatty $pid\" >>" + Log() + "\n" + streams + "while [ ! -e " +
               (dir / "go").string() +
               " ]; do sleep 0.01; done\nhead -c 300000 /dev/zero >&2\necho \"late $?\" >>" +
               Log() + "\nexec sleep 60\n");
    Script("handsover",
           "sleep 60 &\necho \"child $!\" >>" + Log() + "\necho 'handed over' >&2\nexit 0\n");
    Script("saysfail",
           "printf 'cannot open display: :7\\n' >&2\nsleep 0.3\nprintf 'giving up' >&2\nexit 3\n");
    Script("bin/xdg-open", record);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("PATH", ((dir / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
  }

  void TearDown() override { fs::remove_all(dir); }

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

  // The first log line that starts with word and a space, waiting for it up to a minute (a
  // loaded machine may run a script late); empty when none came.
  std::string AwaitLine(const std::string& word) const {
    for (int i = 0; i < 6000; i++) {
      for (const std::string& line : LogLines()) {
        if (line.rfind(word + " ", 0) == 0) return line;
      }
      usleep(10000);
    }
    return "";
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

// For the span of one call, this process's standard input comes from a pipe and its standard
// output and error go into another, as in `producer | vkfind 2>&1 | consumer`; Restore gives the
// process its own streams back and closes its ends of both pipes.
class Pipeline {
 public:
  Pipeline() {
    if (pipe(in_) != 0 || pipe(out_) != 0) std::abort();
    for (int fd = 0; fd < 3; ++fd) saved_[fd] = dup(fd);
    dup2(in_[0], 0);
    dup2(out_[1], 1);
    dup2(out_[1], 2);
  }
  ~Pipeline() {
    Restore();
    close(in_[1]);
    close(out_[0]);
  }

  void Restore() {
    if (saved_[0] < 0) return;
    for (int fd = 0; fd < 3; ++fd) {
      dup2(saved_[fd], fd);
      close(saved_[fd]);
      saved_[fd] = -1;
    }
    close(in_[0]);
    close(out_[1]);
  }

  // After Restore: what came out, and whether the output pipe is at its end, which it is at once
  // unless some other process still holds its writing end.
  std::pair<std::string, bool> Output() {
    fcntl(out_[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_[0], buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
        continue;
      }
      return {text, n == 0};
    }
  }

  // The pipe that standard input came from, as /proc names it.
  std::string InputName() const {
    return fs::read_symlink("/proc/self/fd/" + std::to_string(in_[1])).string();
  }

 private:
  int in_[2], out_[2];
  int saved_[3] = {-1, -1, -1};
};

// Word i (from 0) of a line.
std::string WordOf(const std::string& line, size_t i) {
  std::istringstream in(line);
  std::string word;
  for (size_t k = 0; k <= i; ++k) {
    if (!(in >> word)) return "";
  }
  return word;
}

struct StreamCase {
  const char* name;
  const char* browser;
  const char* stderrText;   // what reaches this program's standard error, unchanged
  const char* error;        // the failure after "...for <url>: ", or nullptr
  const char* leftRunning;  // log word before the pid of a process left running, or nullptr
};
void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

class GraphicalStreams : public BrowserTest, public testing::WithParamInterface<StreamCase> {};

// A pipeline around the program ends when the program does, whatever the browser does after
// the window; within the window the opener's own messages reach standard error as they were.
TEST_P(GraphicalStreams, BrowserHoldsNoneOfTheProgramsStreams) {
  const StreamCase& c = GetParam();
  setenv("DISPLAY", ":7", 1);
  setenv("BROWSER", Expand(c.browser).c_str(), 1);
  Status err;
  std::pair<std::string, bool> out;
  {
    Pipeline pipeline;
    err = OpenInBrowser(kUrl);
    pipeline.Restore();
    out = pipeline.Output();
  }
  std::string left = c.leftRunning ? AwaitLine(c.leftRunning) : "";
  pid_t pid = left.empty() ? 0 : std::stoi(WordOf(left, 1));
  if (pid > 0) {
    EXPECT_EQ(::kill(pid, 0), 0) << "not left running: " << left;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);  // fails at once for a child the opener left behind
  }
  EXPECT_EQ(out.first, c.stderrText);
  EXPECT_TRUE(out.second) << "a process still holds the program's output";
  if (c.leftRunning) {
    EXPECT_GT(pid, 0) << "nothing was left running";
  }
  if (c.error == nullptr) {
    EXPECT_EQ(err, std::nullopt) << err->text;
  } else {
    ASSERT_NE(err, std::nullopt);
    EXPECT_EQ(err->text,
              "no browser could be started for " + std::string(kUrl) + ": " + Expand(c.error));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphicalStreams,
    testing::Values(StreamCase{"QuietBrowserStays", "D/stays", "", nullptr, "stays"},
                    StreamCase{"OpenerHandsOverAndLeavesAChild", "D/handsover", "handed over\n",
                               nullptr, "child"},
                    StreamCase{"OpenerFailsWithItsReason", "D/saysfail",
                               "cannot open display: :7\ngiving up", "D/saysfail: exit status 3",
                               nullptr},
                    StreamCase{"EveryOpenersReasonInTurn", "D/saysfail:D/handsover",
                               "cannot open display: :7\ngiving uphanded over\n", nullptr,
                               "child"}),
    [](const auto& p) { return std::string(p.param.name); });

// The names in a /proc directory; empty once the directory is gone (a process that ended).
std::vector<std::string> Entries(const fs::path& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Process ids that hold the pipe /proc names name, other than except.
std::vector<pid_t> PipeHolders(const std::string& name, pid_t except) {
  std::vector<pid_t> pids;
  for (const std::string& entry : Entries("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(entry);
    if (pid == except) continue;
    fs::path fds = fs::path("/proc") / entry / "fd";
    for (const std::string& fd : Entries(fds)) {
      std::error_code ec;
      if (fs::read_symlink(fds / fd, ec).string() == name) {
        pids.push_back(pid);
        break;
      }
    }
  }
  return pids;
}

// Whether pid is gone: no such process, or one that ended and waits to be reaped.
bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

TEST_F(BrowserTest, ABrowserLeftRunningWritesAsMuchAsItLikesIntoADrainOfItsOwn) {
  setenv("DISPLAY", ":7", 1);
  setenv("BROWSER", (dir / "chatty").c_str(), 1);
  Status err;
  std::pair<std::string, bool> out;
  {
    Pipeline pipeline;
    err = OpenInBrowser(kUrl);
    pipeline.Restore();
    out = pipeline.Output();
  }
  EXPECT_EQ(err, std::nullopt) << err->text;
  EXPECT_EQ(out.first, "starting up\nno line end") << "what it said within the window, as it was";
  EXPECT_TRUE(out.second) << "a process still holds the program's output";

  std::string streams = AwaitLine("streams");
  pid_t browser = std::stoi(WordOf(AwaitLine("chatty"), 1));
  EXPECT_EQ(WordOf(streams, 1), "/dev/null") << "standard input";
  EXPECT_EQ(WordOf(streams, 2), "/dev/null") << "standard output";
  std::string errPipe = WordOf(streams, 3);
  ASSERT_EQ(errPipe.rfind("pipe:", 0), 0u) << streams;

  // After the window: more than a pipe holds, so only a reader lets the write end.
  std::ofstream(dir / "go").close();
  EXPECT_EQ(AwaitLine("late"), "late 0");
  std::vector<pid_t> drains = PipeHolders(errPipe, browser);
  ASSERT_EQ(drains.size(), 1u) << "one drain reads the browser's standard error";
  pid_t drain = drains[0];
  EXPECT_NE(getsid(drain), getsid(0)) << "the drain is in a session of its own";
  EXPECT_NE(getsid(drain), getsid(browser));
  EXPECT_EQ(Entries("/proc/" + std::to_string(drain) + "/fd"), std::vector<std::string>{"0"})
      << "the drain holds nothing of the program";

  ::kill(browser, SIGKILL);
  ::waitpid(browser, nullptr, 0);
  bool ended = false;
  for (int i = 0; i < 3000 && !(ended = Gone(drain)); i++) usleep(10000);
  EXPECT_TRUE(ended) << "the drain outlived the browser";
}

TEST_F(BrowserTest, ATerminalBrowserKeepsTheProgramsStreams) {
  setenv("BROWSER", (dir / "speaks").c_str(), 1);
  Status err;
  std::pair<std::string, bool> out;
  std::string input;
  {
    Pipeline pipeline;
    input = pipeline.InputName();
    err = OpenInBrowser(kUrl);
    pipeline.Restore();
    out = pipeline.Output();
  }
  EXPECT_EQ(err, std::nullopt) << err->text;
  EXPECT_EQ(out.first, "to out\nto err\n");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WordOf(lines[0], 1), input) << "standard input";
}

}  // namespace
}  // namespace vk
