#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "common/console.h"
#include "platform/browser.h"

extern char** environ;

namespace vk {
namespace {

using namespace std::chrono_literals;

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// One $BROWSER entry as program and arguments: split on spaces, "%s" replaced by the address and
// "%%" by "%" in one pass (so an address holding "%s" stays as it is), and the address appended
// as the last argument when the entry names no place for it. Empty when the entry is blank.
std::vector<std::string> EntryCommand(std::string_view entry, const std::string& url) {
  std::vector<std::string> argv;
  bool placed = false;
  for (std::string_view word : Split(entry, ' ')) {
    if (word.empty()) continue;
    std::string arg;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == 's') {
        arg += url, placed = true, ++i;
      } else if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') {
        arg += '%', ++i;
      } else {
        arg += word[i];
      }
    }
    argv.push_back(std::move(arg));
  }
  if (!argv.empty() && !placed) argv.push_back(url);
  return argv;
}

// How long an opener may take to report failure. Openers such as xdg-open hand the page to a
// running browser and exit within a fraction of a second, and a browser that cannot start fails
// about as fast; a command still running after this is a browser showing the page.
constexpr std::chrono::milliseconds kOpenerFailureWindow{2000};

// A graphical session: a browser started from it opens a window of its own and may stay for as
// long as the user likes. Without one, a browser runs in the terminal and owns it until it quits.
bool HasGraphicalDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

Status ExitError(const std::string& program, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFSIGNALED(status)) {
    return Error{program + ": killed by signal " + std::to_string(WTERMSIG(status))};
  }
  return Error{program + ": exit status " + std::to_string(WEXITSTATUS(status))};
}

// Starts a process of a session of its own that reads fd to its end and throws the bytes away,
// so that whatever still holds the other end (a browser left running) may write to it for as long
// as it runs. The caller keeps fd and closes it. Without a fork the writer gets EPIPE instead.
void DrainInBackground(int fd) {
  pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on, as in any child of fork. This
    // middle process lets go of everything but the pipe before the caller sees it end, and ends
    // right after starting the drain, which is then nobody's child to wait for.
    ::setsid();
    ::dup2(fd, 0);
    ::closefrom(1);  // not this program's output, sockets or files
    ::fcntl(0, F_SETFL, 0);
    if (::fork() != 0) ::_exit(0);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) ::_exit(0);
    }
  }
  if (child > 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// The read end of a graphical opener's standard error. What the opener writes while it may still
// fail reaches this program's standard error unchanged, as it would if the opener wrote there
// itself (its reason for failing among it); once the opener has an outcome, the rest is thrown
// away, so a browser left running holds none of this program's output.
class ErrorRelay {
 public:
  explicit ErrorRelay(int fd) : fd_(fd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~ErrorRelay() { Leave(); }
  ErrorRelay(const ErrorRelay&) = delete;
  ErrorRelay& operator=(const ErrorRelay&) = delete;

  // Waits up to pause for output and passes on what came.
  void Wait(std::chrono::steady_clock::duration pause) {
    if (fd_ < 0) {
      std::this_thread::sleep_for(pause);
      return;
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(pause).count();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ms)) > 0) Pass(sizeof buf_);
  }

  // Passes on what the pipe holds now, written before the opener's outcome, and leaves the rest
  // of the pipe to a drain when anything still holds its other end.
  void Leave() {
    if (fd_ < 0) return;
    int pending = 0;
    if (::ioctl(fd_, FIONREAD, &pending) == 0) {
      for (size_t left = static_cast<size_t>(std::max(pending, 0)); left > 0;) {
        size_t n = Pass(left);
        if (n == 0) break;
        left -= n;
      }
    }
    if (fd_ >= 0 && ::read(fd_, buf_, sizeof buf_) != 0) DrainInBackground(fd_);
    Close();
  }

 private:
  // One read of at most limit bytes, written to standard error; the bytes read (0 at the end of
  // the pipe, which is then closed, or when nothing is there).
  size_t Pass(size_t limit) {
    ssize_t n = ::read(fd_, buf_, std::min(limit, sizeof buf_));
    if (n > 0) WriteErr(std::string_view(buf_, static_cast<size_t>(n)));
    if (n == 0) Close();
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  char buf_[4096];
};

// Starts the command without a shell and returns an absent error when it exited 0 or, with a
// graphical display, is still running at the end of the failure window; it is then left running
// in a session of its own, so neither the end of this program nor a Ctrl-C in its terminal
// takes the browser down, with its input and output on the null device and its standard error
// passed on only within the window, so it holds none of this program's streams (a pipeline
// around this program ends with it). Without a graphical display the command keeps the
// terminal's session and streams and is waited for to its end.
Status RunOpener(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  bool detach = HasGraphicalDisplay();

  int errPipe[2] = {-1, -1};
  if (detach && ::pipe2(errPipe, O_CLOEXEC) != 0) {
    return Error{command[0] + ": pipe: " + std::strerror(errno)};
  }
  // The opener (and a browser it leaves running) must not hold this program's sockets and files.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (detach) {
    // The pipe first: it may have taken descriptor 0 or 1 when this program was started without.
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (detach) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (detach) ::close(errPipe[1]);
  if (err != 0) {
    if (detach) ::close(errPipe[0]);
    return Error{command[0] + ": " + std::strerror(err)};
  }

  int status = 0;
  if (!detach) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return Error{command[0] + ": wait: " + std::strerror(errno)};
    }
    return ExitError(command[0], status);
  }
  // Left on every way out: what the opener wrote up to its outcome is passed on, then drained.
  ErrorRelay relay(errPipe[0]);
  // Polled with a growing pause: a quick opener is seen within a millisecond or two, and a
  // browser that stays costs a few dozen wake-ups over the whole window.
  auto deadline = std::chrono::steady_clock::now() + kOpenerFailureWindow;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, 50ms)) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return ExitError(command[0], status);
    if (got < 0 && errno != EINTR) return Error{command[0] + ": wait: " + std::strerror(errno)};
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    relay.Wait(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
  }
}

// The openers in the order users expect: the entries of $BROWSER, else (unset, or naming no
// program) xdg-open.
Status OpenWithSystem(const std::string& url) {
  std::vector<std::vector<std::string>> commands;
  if (const char* browser = std::getenv("BROWSER")) {
    for (std::string_view entry : Split(browser, ':')) {
      std::vector<std::string> command = EntryCommand(entry, url);
      if (!command.empty()) commands.push_back(std::move(command));
    }
  }
  if (commands.empty()) commands.push_back({"xdg-open", url});

  std::string failures;
  for (const std::vector<std::string>& command : commands) {
    Status err = RunOpener(command);
    if (!err) return std::nullopt;
    if (!failures.empty()) failures += "; ";
    failures += err->text;
  }
  return Error{"no browser could be started for " + url + ": " + failures};
}

}  // namespace

Status OpenInBrowser(const std::string& url) {
  return OpenWithSystem(url);
}

}  // namespace vk
