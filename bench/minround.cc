// The least a find-and-open round can cost, as the yardstick of the time-to-page benchmark: one
// find request from BIND_IP:22092 to the limited broadcast address, the first current-device
// reply, one HTTP exchange up to the response headers with that device, and the browser command
// of $BROWSER (its first entry; "%s" stands for the page address, else the address is appended)
// started and waited for. Plain blocking sockets, no threads, nothing else.
//
//     minround BIND_IP
//
// Exit status 0 when the page was opened, 1 on any failure (message on standard error), 2 for a
// bad command line. Run it only inside a lab network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/device_port.h"
#include "discovery/protocol.h"

namespace {

// A device that has not answered by then is not there; the round fails instead of hanging.
constexpr int kReplyWaitMs = 5000;

int Fail(const char* what) {
  std::fprintf(stderr, "minround: %s: %s\n", what, std::strerror(errno));
  return 1;
}

bool IsCurrentReply(std::string_view data) {
  return data.size() > vk::kReplyMinExclusive &&
         data.find(vk::kReplyMarker) != std::string_view::npos;
}

int OpenPage(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
  if (browser == nullptr || *browser == 0) {
    errno = EINVAL;
    return Fail("BROWSER not set");
  }
  std::string_view entry(browser);
  entry = entry.substr(0, entry.find(':'));
  std::vector<std::string> words;
  bool placed = false;
  for (size_t at = 0; at <= entry.size();) {
    size_t end = entry.find(' ', at);
    if (end == std::string_view::npos) end = entry.size();
    std::string word(entry.substr(at, end - at));
    if (word == "%s") word = url, placed = true;
    if (!word.empty()) words.push_back(word);
    at = end + 1;
  }
  if (!placed) words.push_back(url);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return Fail("fork");
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "minround: browser command failed\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: minround BIND_IP\n");
    return 2;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(vk::kLocalDiscoveryPort);
  if (inet_pton(AF_INET, argv[1], &local.sin_addr) != 1) {
    std::fprintf(stderr, "minround: bad address %s\n", argv[1]);
    return 2;
  }
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (u < 0) return Fail("socket");
  int one = 1;
  if (setsockopt(u, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return Fail("SO_BROADCAST");
  if (bind(u, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Fail("bind");
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(vk::kVkidPort);
  dst.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  const std::string_view find = vk::kFindRequest;
  if (sendto(u, find.data(), find.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) !=
      static_cast<ssize_t>(find.size())) {
    return Fail("sendto");
  }

  char buf[1024];
  sockaddr_in from{};
  for (;;) {
    pollfd p{u, POLLIN, 0};
    int r = poll(&p, 1, kReplyWaitMs);
    if (r == 0) errno = ETIMEDOUT;
    if (r <= 0) return Fail("no current reply");
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return Fail("recvfrom");
    if (IsCurrentReply(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  close(u);

  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
  const std::string base =
      std::string("http://") + host + ":" + std::to_string(ntohs(from.sin_port));
  int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (t < 0) return Fail("socket");
  if (connect(t, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return Fail("connect");
  const std::string request = "GET / HTTP/1.1\r\nHost: " + std::string(host) + ":" +
                              std::to_string(ntohs(from.sin_port)) + "\r\nAccept: */*\r\n\r\n";
  if (send(t, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return Fail("send");
  }
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(t, buf, sizeof buf, 0);
    if (n <= 0) return Fail("no response headers");
    head.append(buf, static_cast<size_t>(n));
  }
  if (head.compare(0, 5, "HTTP/") != 0) {
    std::fprintf(stderr, "minround: not an HTTP response\n");
    return 1;
  }
  close(t);
  return OpenPage(base + "/DISCOVER.html");
}
