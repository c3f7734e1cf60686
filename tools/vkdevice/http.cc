#include "http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vkdev {
namespace {

// A request head larger than this is not a client the tests drive; the connection is dropped so
// a hostile peer cannot grow the buffer without bound.
constexpr size_t kMaxHead = 64 * 1024;
// After the response, the peer gets this long to close its end before the socket is closed.
constexpr std::chrono::milliseconds kDrainTime{5000};

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The value of header name (case-insensitive) in a request head, or empty.
std::string HeaderValue(const std::string& head, const std::string& name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    const auto colon = line.find(':');
    if (colon == name.size()) {
      bool same = true;
      for (size_t i = 0; i < colon; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i]))) {
          same = false;
          break;
        }
      }
      if (same) {
        const auto v = line.find_first_not_of(' ', colon + 1);
        return v == std::string::npos ? "" : line.substr(v);
      }
    }
    pos = end;
  }
  return "";
}

}  // namespace

HttpServer::HttpServer(Loop& loop, Logger& log, const DeviceConfig& cfg)
    : loop_(loop), log_(log), cfg_(cfg) {}

HttpServer::~HttpServer() {
  for (auto& [fd, watch] : listeners_) {
    loop_.Unwatch(watch);
    close(fd);
  }
  for (auto& [id, c] : conns_) {
    loop_.Unwatch(c.watch);
    if (c.timer) loop_.Cancel(c.timer);
    close(c.fd);
  }
}

vk::Status HttpServer::Listen(const SockAddr& addr) {
  const int fd = socket(addr.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("http socket");
  vk::Status err = SetIntOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
  if (!err && addr.family() == AF_INET6)
    err = SetIntOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY");
  if (!err && !cfg_.iface.empty()) {
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, cfg_.iface.c_str(),
                   static_cast<socklen_t>(cfg_.iface.size())) != 0) {
      err = SysError("SO_BINDTODEVICE " + cfg_.iface);
    }
  }
  if (!err && bind(fd, addr.sa(), addr.len) != 0) err = SysError("bind http " + addr.Text());
  // A long backlog, so a burst of probes is accepted rather than dropped at the SYN.
  if (!err && listen(fd, SOMAXCONN) != 0) err = SysError("listen http " + addr.Text());
  if (err) {
    close(fd);
    return err;
  }
  listeners_.emplace_back(fd, loop_.Watch(fd, POLLIN, [this, fd](short) { OnAccept(fd); }));
  log_.Line("listen dev=" + cfg_.name + " kind=http" + (addr.family() == AF_INET ? "4" : "6") +
            " addr=" + addr.Text());
  return std::nullopt;
}

void HttpServer::OnAccept(int listenFd) {
  for (;;) {
    Conn c;
    c.peer.len = sizeof c.peer.ss;
    c.fd = accept4(listenFd, c.peer.sa(), &c.peer.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c.fd < 0) return;  // EAGAIN, or a connection that died before it was taken
    c.local.len = sizeof c.local.ss;
    getsockname(c.fd, c.local.sa(), &c.local.len);
    if (conns_.size() >= static_cast<size_t>(cfg_.maxConns)) {
      log_.Line("http-close dev=" + cfg_.name + " peer=" + c.peer.Text() + " reason=too-many");
      close(c.fd);
      continue;
    }
    const uint64_t id = nextConn_++;
    c.watch = loop_.Watch(c.fd, POLLIN, [this, id](short ev) { OnEvent(id, ev); });
    conns_.emplace(id, std::move(c));
  }
}

void HttpServer::UpdateEvents(Conn& c) {
  loop_.Modify(c.watch, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)));
}

void HttpServer::OnEvent(uint64_t id, short revents) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (revents & (POLLERR | POLLNVAL)) {
    Close(id, "error");
    return;
  }
  if (revents & POLLOUT) {
    Flush(id, c);
    if (!conns_.contains(id)) return;
  }
  if (revents & (POLLIN | POLLHUP)) {
    char buf[4096];
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      Close(id, c.state == State::kDraining ? "done" : n == 0 ? "peer-closed" : "reset");
      return;
    }
    if (n < 0) return;
    if (c.state != State::kReading) return;  // later bytes of any kind are read and dropped
    c.in.append(buf, static_cast<size_t>(n));
    if (c.in.find("\r\n\r\n") != std::string::npos) {
      OnRequest(id, c);
    } else if (c.in.size() > kMaxHead) {
      Close(id, "head-too-large");
    }
  }
}

void HttpServer::OnRequest(uint64_t id, Conn& c) {
  const std::string head = c.in.substr(0, c.in.find("\r\n\r\n") + 2);
  c.in.clear();
  std::string line = "http dev=" + cfg_.name + " peer=" + c.peer.Text() +
                     " local=" + c.local.Text() +
                     " request=" + Quote(head.substr(0, head.find("\r\n")));
  const std::string host = HeaderValue(head, "Host");
  if (!host.empty()) line += " host=" + Quote(host);
  log_.Line(line);

  if (cfg_.httpDelayMs > 0 && cfg_.http != HttpMode::kHang) {
    c.state = State::kDelaying;
    c.timer = loop_.After(std::chrono::milliseconds(cfg_.httpDelayMs), [this, id] {
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      it->second.timer = 0;
      Respond(id, it->second);
    });
    return;
  }
  Respond(id, c);
}

// The filler header lines of a big-headers answer: at least total bytes, each line lineLen
// bytes with its CRLF.
static std::string FillerHeaders(long long total, int lineLen) {
  std::string out;
  if (total <= 0) return out;
  const size_t len = static_cast<size_t>(lineLen);
  const std::string line = "X-Fill: " + std::string(len - 10, 'a') + "\r\n";
  out.reserve(static_cast<size_t>(total) + len);
  while (static_cast<long long>(out.size()) < total) out += line;
  return out;
}

void HttpServer::Respond(uint64_t id, Conn& c) {
  const std::string who = "http-response dev=" + cfg_.name + " peer=" + c.peer.Text();
  switch (cfg_.http) {
    case HttpMode::kStatus: {
      const int st = cfg_.httpStatus;
      const bool noBody = st < 200 || st == 204 || st == 304;
      const std::string body =
          noBody ? "" : "vkdevice " + cfg_.name + " status " + std::to_string(st) + "\n";
      c.out = "HTTP/1.1 " + std::to_string(st) + " " + Reason(st) +
              "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
      c.state = State::kResponding;
      log_.Line(who + " status=" + std::to_string(st));
      break;
    }
    case HttpMode::kRedirect: {
      const std::string loc = cfg_.location.empty() ? "http://" + c.local.UrlHost() + ":" +
                                                          std::to_string(c.local.port()) + "/"
                                                    : cfg_.location;
      c.out = "HTTP/1.1 302 Found\r\nLocation: " + loc +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      c.state = State::kResponding;
      log_.Line(who + " status=302 location=" + Quote(loc));
      break;
    }
    case HttpMode::kHang:
      c.state = State::kHanging;
      log_.Line(who + " status=none");
      break;
    case HttpMode::kTrickle:
      c.out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(cfg_.trickleLength) + "\r\n\r\n";
      c.trickleLeft = cfg_.trickleLength;
      c.state = State::kTrickling;
      c.timer =
          loop_.After(std::chrono::milliseconds(cfg_.trickleMs), [this, id] { TrickleTick(id); });
      log_.Line(who + " status=200 trickle=" + std::to_string(cfg_.trickleLength));
      break;
    case HttpMode::kReset: {
      // A zero linger time makes close() send a reset instead of an orderly end.
      linger lg{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      log_.Line(who + " status=reset");
      Close(id, "reset-sent");
      return;
    }
    case HttpMode::kMalformed:
      c.out = cfg_.response;
      c.state = State::kResponding;
      log_.Line(who + " status=malformed len=" + std::to_string(c.out.size()));
      break;
    case HttpMode::kBigHeaders: {
      const std::string filler = FillerHeaders(cfg_.headerBytes, cfg_.headerLine);
      c.out = "HTTP/1.1 200 OK\r\n" + filler + "Content-Length: 0\r\nConnection: close\r\n\r\n";
      c.state = State::kResponding;
      log_.Line(who + " status=200 header-bytes=" + std::to_string(filler.size()));
      break;
    }
    case HttpMode::kRefuse:
      break;  // never reached: a refusing device has no listener
  }
  Flush(id, c);
}

void HttpServer::Flush(uint64_t id, Conn& c) {
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      Close(id, "reset");
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
  if (c.out.empty() && c.state == State::kResponding) {
    Finish(id, c);
    return;
  }
  UpdateEvents(c);
}

void HttpServer::TrickleTick(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  c.timer = 0;
  if (c.out.empty() && c.trickleLeft > 0) {
    c.out = "x";
    --c.trickleLeft;
  }
  Flush(id, c);
  if (!conns_.contains(id)) return;
  if (c.trickleLeft == 0 && c.out.empty()) {
    Finish(id, c);
    return;
  }
  c.timer = loop_.After(std::chrono::milliseconds(cfg_.trickleMs), [this, id] { TrickleTick(id); });
}

// Ends the response: our side is shut, and the socket closes when the peer closes its side or
// the drain time runs out, so unread request bytes never turn the close into a reset.
void HttpServer::Finish(uint64_t id, Conn& c) {
  shutdown(c.fd, SHUT_WR);
  c.state = State::kDraining;
  UpdateEvents(c);
  c.timer = loop_.After(kDrainTime, [this, id] {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    it->second.timer = 0;
    Close(id, "done");
  });
}

void HttpServer::Close(uint64_t id, const std::string& reason) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  loop_.Unwatch(c.watch);
  if (c.timer) loop_.Cancel(c.timer);
  close(c.fd);
  log_.Line("http-close dev=" + cfg_.name + " peer=" + c.peer.Text() + " reason=" + reason);
  conns_.erase(it);
}

}  // namespace vkdev
