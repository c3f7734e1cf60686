#pragma once

// A loopback HTTP server for tests: one thread, poll-driven, so hundreds of clients at once cost
// no extra threads. The same code runs on POSIX sockets and on Winsock.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vk::testing {

namespace fake_http {
#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline void StartSockets() {
  // Winsock counts its users; this one stays started for the life of the test process.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline Socket OpenSocket(int family, int type) { return ::socket(family, type, 0); }
inline Socket AcceptSocket(Socket s) { return ::accept(s, nullptr, nullptr); }
inline void CloseSocket(Socket s) { ::closesocket(s); }
inline void SetNonBlocking(Socket s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}
inline int PollSockets(std::vector<pollfd>& fds, int timeoutMs) {
  return ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
}
inline void SendBytes(Socket s, const std::string& bytes) {
  (void)::send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
}
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline void StartSockets() {}
inline Socket OpenSocket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC, 0); }
inline Socket AcceptSocket(Socket s) { return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC); }
inline void CloseSocket(Socket s) { ::close(s); }
inline void SetNonBlocking(Socket s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
inline int PollSockets(std::vector<pollfd>& fds, int timeoutMs) {
  return ::poll(fds.data(), fds.size(), timeoutMs);
}
inline void SendBytes(Socket s, const std::string& bytes) {
  (void)!::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}
#endif

// Fills ss with host ("127.0.0.1" or "::1") and port; returns the address's length.
inline socklen_t LoopbackAddress(const std::string& host, int port, sockaddr_storage& ss) {
  ss = {};
  if (host.find(':') != std::string::npos) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &s->sin6_addr);
    return sizeof *s;
  }
  auto* s = reinterpret_cast<sockaddr_in*>(&ss);
  s->sin_family = AF_INET;
  s->sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &s->sin_addr);
  return sizeof *s;
}

inline int PortOf(const sockaddr_storage& ss) {
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}
}  // namespace fake_http

// What the server does with one request.
struct FakeReply {
  std::string bytes;  // sent as they are; empty: never answer
  bool close = true;  // close after sending; false: keep the connection open until the client goes
  // How long after the request's head arrived the bytes go out; other connections are served
  // meanwhile.
  std::chrono::milliseconds delay{0};
};

class FakeHttpServer {
 public:
  // Takes the request head (request line and headers); runs on the server thread.
  using Handler = std::function<FakeReply(const std::string& head)>;

  // Listens on host ("127.0.0.1" or "::1") and port (0: any free port); ok() tells success.
  FakeHttpServer(const std::string& host, int port, Handler handler)
      : handler_(std::move(handler)) {
    using namespace fake_http;
    StartSockets();
    sockaddr_storage ss;
    socklen_t len = LoopbackAddress(host, port, ss);
    listen_ = OpenSocket(ss.ss_family, SOCK_STREAM);
    if (listen_ == kNoSocket) return;
#ifndef _WIN32
    // A fixed port may still have connections of an earlier server in TIME_WAIT; Windows allows
    // that rebinding anyway, and its SO_REUSEADDR would let two servers share a port.
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(listen_, 4096) != 0 ||  // a burst of probes connects at once
        getsockname(listen_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return;
    }
    port_ = PortOf(ss);
    SetNonBlocking(listen_);
    // The loop's wake-up: a UDP socket connected to itself, which the destructor sends a byte.
    sockaddr_storage ws;
    socklen_t wlen = LoopbackAddress("127.0.0.1", 0, ws);
    wake_ = OpenSocket(AF_INET, SOCK_DGRAM);
    if (wake_ == kNoSocket || ::bind(wake_, reinterpret_cast<sockaddr*>(&ws), wlen) != 0 ||
        getsockname(wake_, reinterpret_cast<sockaddr*>(&ws), &wlen) != 0 ||
        ::connect(wake_, reinterpret_cast<sockaddr*>(&ws), wlen) != 0) {
      return;
    }
    thread_ = std::thread([this] { Loop(); });
  }

  // A server that answers every request with reply.
  FakeHttpServer(const std::string& host, int port, FakeReply reply)
      : FakeHttpServer(host, port, [reply](const std::string&) { return reply; }) {}

  ~FakeHttpServer() {
    using namespace fake_http;
    if (thread_.joinable()) {
      SendBytes(wake_, "x");
      thread_.join();
    }
    for (auto& [s, conn] : conns_) CloseSocket(s);
    if (listen_ != kNoSocket) CloseSocket(listen_);
    if (wake_ != kNoSocket) CloseSocket(wake_);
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
  using Socket = fake_http::Socket;

  using Clock = std::chrono::steady_clock;

  struct Conn {
    std::string in;
    bool answered = false;
    std::optional<FakeReply> delayed;  // a reply waiting for its moment
    Clock::time_point due;
  };

  // Milliseconds until the earliest delayed reply is due (0 when one is), -1 when none waits.
  int PollTimeoutMs() const {
    std::optional<Clock::time_point> first;
    for (const auto& [s, conn] : conns_) {
      if (conn.delayed && (!first || conn.due < *first)) first = conn.due;
    }
    if (!first) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now()).count();
    return static_cast<int>(std::max<decltype(ms)>(ms, 0));
  }

  // Sends every delayed reply whose moment has come.
  void SendDue() {
    std::vector<Socket> due;
    const auto now = Clock::now();
    for (const auto& [s, conn] : conns_) {
      if (conn.delayed && conn.due <= now) due.push_back(s);
    }
    for (Socket s : due) {
      FakeReply r = std::move(*conns_[s].delayed);
      conns_[s].delayed.reset();
      Send(s, r);
    }
  }

  void Send(Socket s, const FakeReply& r) {
    using namespace fake_http;
    SendBytes(s, r.bytes);
    if (r.close) {
      CloseSocket(s);
      conns_.erase(s);
    }
  }

  void Loop() {
    using namespace fake_http;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      fds.push_back({listen_, POLLIN, 0});
      for (auto& [s, conn] : conns_) fds.push_back({s, POLLIN, 0});
      if (PollSockets(fds, PollTimeoutMs()) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        for (Socket c; (c = AcceptSocket(listen_)) != kNoSocket;) {
          accepted_++;
          conns_[c] = Conn{};
        }
      }
      for (size_t i = 2; i < fds.size(); i++) {
        if (fds[i].revents) Serve(fds[i].fd);
      }
      SendDue();
    }
  }

  void Serve(Socket s) {
    using namespace fake_http;
    Conn& conn = conns_[s];
    char buf[4096];
    auto n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      CloseSocket(s);
      conns_.erase(s);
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
    if (r.delay > std::chrono::milliseconds(0)) {
      conn.due = Clock::now() + r.delay;
      conn.delayed = std::move(r);
      return;
    }
    Send(s, r);
  }

  Handler handler_;
  Socket listen_ = fake_http::kNoSocket;
  Socket wake_ = fake_http::kNoSocket;
  int port_ = 0;
  std::thread thread_;
  std::map<Socket, Conn> conns_;  // server thread only
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::atomic<size_t> accepted_{0};
};

}  // namespace vk::testing
