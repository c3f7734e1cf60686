// The browser command of the benchmarks: appends "<CLOCK_MONOTONIC ns> <address>" as one line to
// FILE and exits 0, so the moment a page is opened can be compared with a run's start time.
//
//     pagestamp FILE ADDRESS
//
// Built static and without the C++ library, so its own start-up adds as little as possible to
// the time it measures.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (argc != 3) {
    static const char kUsage[] = "usage: pagestamp FILE ADDRESS\n";
    (void)!write(2, kUsage, sizeof kUsage - 1);
    return 2;
  }
  char line[4096];
  int n = std::snprintf(line, sizeof line, "%lld %s\n",
                        static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, argv[2]);
  if (n < 0 || static_cast<size_t>(n) >= sizeof line) return 1;
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  bool ok = write(fd, line, static_cast<size_t>(n)) == n;
  return close(fd) == 0 && ok ? 0 : 1;
}
