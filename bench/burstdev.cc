// A device host that answers one find request with a burst of replies, for the burst benchmark:
// N current-device replies at once, each from a UDP socket of its own bound to ADDR:PORT+i, and
// an HTTP listener on every ADDR:PORT+i (TCP) that answers each request with "HTTP/1.1 200 OK" at
// once. The ports are split over worker processes of at most 4096 ports each (two descriptors a
// port, and the open-files limit may not be raised past its hard limit without privilege); each
// worker has its own find socket (broadcasts reach every socket bound to the port) and one epoll
// loop.
//
//     burstdev --addr IPV4 --port P --count N [--size BYTES]
//
// Prints "ready count=N workers=W" once every socket of every worker is open; each worker prints
// "burst worker=K sent=N errors=E start_ns=T end_ns=T" after each burst of its ports and, on
// SIGTERM or SIGINT, "stats worker=K bursts=B replies=R http=H http_first_ns=T http_last_ns=T"
// (time stamps are CLOCK_MONOTONIC); then all exit 0. Exit status 1 when a socket cannot be set
// up. Run it only inside a lab network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/device_port.h"

namespace {

// Ports one worker serves; with two sockets a port and room for open connections this stays
// within a hard open-files limit of 16384.
constexpr long kPortsPerWorker = 4096;
// Descriptors beyond a worker's 2*ports sockets: find socket, epoll, signalfd, stdio and open
// connections.
constexpr rlim_t kSpareDescriptors = 4096;
// A request head longer than this is not a probe's; the connection is dropped.
constexpr size_t kMaxRequestBytes = 8192;

long long NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "burstdev: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void Add(int ep, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) Die("epoll_ctl");
}

sockaddr_in Addr(in_addr ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = ip;
  a.sin_port = htons(port);
  return a;
}

}  // namespace

// One worker: ports base..base+count-1. Signals arrive through a signalfd (they are blocked).
int Serve(int worker, in_addr ip, long base, long count, long size, int readyFd) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) Die("getrlimit");
  rl.rlim_cur = std::min(rl.rlim_max, static_cast<rlim_t>(2 * count) + kSpareDescriptors);
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) Die("setrlimit RLIMIT_NOFILE");

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (sfd < 0 || ep < 0) Die("signalfd/epoll");
  Add(ep, sfd, EPOLLIN);

  const int one = 1;
  // The find socket takes broadcasts, so it is bound to the wildcard address.
  int find = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  sockaddr_in fa = Addr(any, vk::kVkidPort);
  setsockopt(find, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (find < 0 || bind(find, reinterpret_cast<sockaddr*>(&fa), sizeof fa) != 0) Die("find socket");
  Add(ep, find, EPOLLIN);

  std::vector<int> udp(static_cast<size_t>(count));
  std::unordered_map<int, bool> listeners;
  for (long i = 0; i < count; i++) {
    sockaddr_in a = Addr(ip, static_cast<uint16_t>(base + i));
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (u < 0 || bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("udp socket");
    udp[static_cast<size_t>(i)] = u;
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (t < 0 || bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(t, 64) != 0) {
      Die("http listener");
    }
    listeners[t] = true;
    Add(ep, t, EPOLLIN);
  }

  std::string reply = "VKBENCH burst device NEWCONFIG ";
  reply.resize(static_cast<size_t>(size), '.');
  static const char kResponse[] =
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

  (void)!write(readyFd, "r", 1);
  close(readyFd);

  std::unordered_map<int, std::string> conns;
  long bursts = 0, replies = 0, served = 0;
  long long httpFirst = 0, httpLast = 0;
  std::vector<epoll_event> events(1024);
  char buf[4096];
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("epoll_wait");
    for (int e = 0; e < n; e++) {
      int fd = events[e].data.fd;
      if (fd == sfd) {
        std::printf(
            "stats worker=%d bursts=%ld replies=%ld http=%ld http_first_ns=%lld "
            "http_last_ns=%lld\n",
            worker, bursts, replies, served, httpFirst, httpLast);
        std::fflush(stdout);
        return 0;
      }
      if (fd == find) {
        for (;;) {
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          ssize_t got = recvfrom(find, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
          if (got < 0) break;
          if (got != 5 || std::memcmp(buf, "VELKR", 5) != 0) continue;
          long errors = 0;
          long long start = NowNs();
          for (int u : udp) {
            if (sendto(u, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl) !=
                static_cast<ssize_t>(reply.size())) {
              errors++;
            }
          }
          long long end = NowNs();
          bursts++;
          replies += count - errors;
          std::printf("burst worker=%d sent=%ld errors=%ld start_ns=%lld end_ns=%lld\n", worker,
                      count - errors, errors, start, end);
          std::fflush(stdout);
        }
        continue;
      }
      if (listeners.count(fd)) {
        for (;;) {
          int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          conns[c];
          Add(ep, c, EPOLLIN | EPOLLRDHUP);
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      bool drop = false;
      for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
          it->second.append(buf, static_cast<size_t>(got));
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) drop = true;
        break;
      }
      if (it->second.find("\r\n\r\n") != std::string::npos) {
        (void)!write(fd, kResponse, sizeof kResponse - 1);
        long long now = NowNs();
        if (served++ == 0) httpFirst = now;
        httpLast = now;
        drop = true;
      } else if (it->second.size() > kMaxRequestBytes) {
        drop = true;
      }
      if (drop) {
        close(fd);
        conns.erase(it);
      }
    }
  }
}

int main(int argc, char** argv) {
  in_addr ip{};
  long base = -1, count = -1, size = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--addr" && inet_pton(AF_INET, argv[i + 1], &ip) == 1) continue;
    if (k == "--port")
      base = std::strtol(argv[i + 1], nullptr, 10);
    else if (k == "--count")
      count = std::strtol(argv[i + 1], nullptr, 10);
    else if (k == "--size")
      size = std::strtol(argv[i + 1], nullptr, 10);
    else
      base = -2;
  }
  if (ip.s_addr == 0 || base < 1 || count < 1 || base + count > 65536 || size <= 100 ||
      size > 1400 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: burstdev --addr IPV4 --port P --count N [--size BYTES]\n");
    return 2;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGCHLD);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) Die("pipe");
  const pid_t parent = getpid();
  std::vector<pid_t> workers;
  for (long at = 0; at < count; at += kPortsPerWorker) {
    int worker = static_cast<int>(workers.size());
    pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      close(ready[0]);
      // A worker never outlives the parent that the lab stops.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) return 1;
      return Serve(worker, ip, base + at, std::min(kPortsPerWorker, count - at), size, ready[1]);
    }
    workers.push_back(pid);
  }
  close(ready[1]);
  size_t up = 0;
  char c;
  while (up < workers.size() && read(ready[0], &c, 1) == 1) up++;
  int status = 0;
  if (up == workers.size()) {
    std::printf("ready count=%ld workers=%zu\n", count, workers.size());
    std::fflush(stdout);
  } else {
    status = 1;
    for (pid_t w : workers) kill(w, SIGTERM);
  }
  size_t left = workers.size();
  while (left > 0) {
    int sig = 0;
    if (sigwait(&mask, &sig) != 0) continue;
    if (sig == SIGCHLD) {
      int st = 0;
      while (waitpid(-1, &st, WNOHANG) > 0) {
        left--;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
      }
    } else {
      for (pid_t w : workers) kill(w, SIGTERM);
    }
  }
  return status;
}
