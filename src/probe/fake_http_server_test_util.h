#pragma once

// A loopback HTTP server for tests: one thread, poll-driven, so hundreds of clients at once cost
// no extra threads.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vk::testing {

// What the server does with one request.
struct FakeReply {
  std::string bytes;  // sent as they are; empty: never answer
  bool close = true;  // close after sending; false: keep the connection open until the client goes
};

class FakeHttpServer {
 public:
  // Takes the request head (request line and headers); runs on the server thread.
  using Handler = std::function<FakeReply(const std::string& head)>;

  // Listens on host ("127.0.0.1" or "::1") and port (0: any free port); ok() tells success.
  FakeHttpServer(const std::string& host, int port, Handler handler)
      : handler_(std::move(handler)) {
    bool v6 = host.find(':') != std::string::npos;
    listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return;
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &s->sin6_addr);
      len = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &s->sin_addr);
      len = sizeof *s;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(listenFd_, 4096) != 0) {
      ::close(listenFd_);
      listenFd_ = -1;
      return;
    }
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    fcntl(listenFd_, F_SETFL, O_NONBLOCK);
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { Loop(); });
  }

  // A server that answers every request with reply.
  FakeHttpServer(const std::string& host, int port, FakeReply reply)
      : FakeHttpServer(host, port, [reply](const std::string&) { return reply; }) {}

  ~FakeHttpServer() {
    if (thread_.joinable()) {
      char c = 0;
      (void)!::write(stopPipe_[1], &c, 1);
      thread_.join();
    }
    for (auto& [fd, conn] : conns_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (stopPipe_[0] >= 0) ::close(stopPipe_[0]);
    if (stopPipe_[1] >= 0) ::close(stopPipe_[1]);
  }

  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  bool ok() const { return thread_.joinable(); }
  int port() const { return port_; }

  // The heads of every request received so far, in arrival order.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Accepted() const { return accepted_.load(); }

 private:
  struct Conn {
    std::string in;
    bool answered = false;
  };

  void Loop() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({stopPipe_[0], POLLIN, 0});
      fds.push_back({listenFd_, POLLIN, 0});
      for (auto& [fd, conn] : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        for (;;) {
          int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) break;
          accepted_++;
          conns_[c] = Conn{};
        }
      }
      for (size_t i = 2; i < fds.size(); i++) {
        if (fds[i].revents) Serve(fds[i].fd);
      }
    }
  }

  void Serve(int fd) {
    Conn& conn = conns_[fd];
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      conns_.erase(fd);
      return;
    }
    if (conn.answered) return;
    conn.in.append(buf, static_cast<size_t>(n));
    size_t end = conn.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string head = conn.in.substr(0, end + 2);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head);
    }
    conn.answered = true;
    FakeReply r = handler_(head);
    if (r.bytes.empty()) return;
    (void)!::send(fd, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
    if (r.close) {
      ::close(fd);
      conns_.erase(fd);
    }
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  std::map<int, Conn> conns_;  // server thread only
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::atomic<size_t> accepted_{0};
};

}  // namespace vk::testing
