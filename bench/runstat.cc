// Runs one program inside a network namespace and reports what it cost, for the benchmarks.
//
//     runstat --netns PATH [--sample-ms N] [--stdout FILE] [--stderr FILE] -- PROGRAM ARG...
//
// Enters the namespace at PATH (/run/netns/NAME) before anything else and refuses to go on when
// that fails, so the program never runs on the machine's own interfaces. Then forks; the child
// takes a CLOCK_MONOTONIC time stamp right before execv. While the program runs, its
// /proc/PID/status is sampled every N ms (default 0: not sampled) for the peak thread count and
// VmHWM. At the end one line of KEY=VALUE items goes to standard output:
//
//     status=S start_ns=T end_ns=T utime_us=U stime_us=U maxrss_kb=K hwm_kb=K threads_max=N
//     samples=N
//
// status is the exit status, or 128+signal; maxrss_kb is wait4's peak resident size; hwm_kb and
// threads_max come from the samples (0 without sampling). Environment and working directory are
// passed on unchanged.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

long long NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "runstat: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

// The value of the "Key:" line of a /proc status text, or -1.
long StatusValue(const std::string& text, const char* key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + std::strlen(key), nullptr, 10);
}

std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void Redirect(const char* path, int target) {
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || dup2(fd, target) < 0) _exit(126);
}

}  // namespace

int main(int argc, char** argv) {
  const char* netns = nullptr;
  const char* outPath = nullptr;
  const char* errPath = nullptr;
  long sampleMs = 0;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      i++;
      break;
    }
    if (i + 1 >= argc) break;
    if (a == "--netns") {
      netns = argv[++i];
    } else if (a == "--sample-ms") {
      sampleMs = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--stdout") {
      outPath = argv[++i];
    } else if (a == "--stderr") {
      errPath = argv[++i];
    } else {
      break;
    }
  }
  if (netns == nullptr || i >= argc) {
    std::fprintf(stderr,
                 "usage: runstat --netns PATH [--sample-ms N] [--stdout FILE] [--stderr FILE] "
                 "-- PROGRAM ARG...\n");
    return 2;
  }
  int nsfd = open(netns, O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) Die(std::string("open ") + netns);
  if (setns(nsfd, CLONE_NEWNET) != 0) Die(std::string("setns ") + netns);
  close(nsfd);

  int stampPipe[2];
  if (pipe2(stampPipe, O_CLOEXEC) != 0) Die("pipe");
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    Redirect(outPath, 1);
    Redirect(errPath, 2);
    long long start = NowNs();
    (void)!write(stampPipe[1], &start, sizeof start);
    execv(argv[i], argv + i);
    _exit(127);
  }
  close(stampPipe[1]);
  long long start = 0;
  if (read(stampPipe[0], &start, sizeof start) != sizeof start) Die("child start stamp");
  close(stampPipe[0]);

  const std::string statusPath = "/proc/" + std::to_string(pid) + "/status";
  long threadsMax = 0, hwmKb = 0, samples = 0;
  int status = 0;
  rusage ru{};
  for (;;) {
    pid_t r = wait4(pid, &status, sampleMs > 0 ? WNOHANG : 0, &ru);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) Die("wait4");
    if (r == 0) {
      std::string text = ReadFile(statusPath);
      long threads = StatusValue(text, "\nThreads:");
      long hwm = StatusValue(text, "\nVmHWM:");
      if (threads > threadsMax) threadsMax = threads;
      if (hwm > hwmKb) hwmKb = hwm;
      samples++;
      usleep(static_cast<useconds_t>(sampleMs * 1000));
    }
  }
  long long end = NowNs();
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf(
      "status=%d start_ns=%lld end_ns=%lld utime_us=%lld stime_us=%lld maxrss_kb=%ld hwm_kb=%ld "
      "threads_max=%ld samples=%ld\n",
      code, start, end, static_cast<long long>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec,
      static_cast<long long>(ru.ru_stime.tv_sec) * 1000000 + ru.ru_stime.tv_usec, ru.ru_maxrss,
      hwmKb, threadsMax, samples);
  return 0;
}
