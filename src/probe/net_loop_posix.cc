#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/tcp.h"
#include "probe/net_loop.h"

namespace vk {
namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait: the library's timer normally decides, this only bounds a wait that
// has neither a timer nor a ready socket.
constexpr long long kMaxWaitMs = 60000;
// Ready sockets taken per wait; more simply wait for the next round.
constexpr int kEventsPerWait = 512;

// An epoll set of the library's sockets (its socket callback keeps it current) and an eventfd
// for wake-ups: each wait costs the ready sockets only, however many connections are open,
// which a burst of thousands of probes needs.
class EpollLoop final : public NetLoop {
 public:
  EpollLoop(int epfd, int wakeFd) : epfd_(epfd), wakeFd_(wakeFd), events_(kEventsPerWait) {}

  void Attach(CURLM* multi) override {
    multi_ = multi;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &EpollLoop::SocketCallback);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &EpollLoop::TimerCallback);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  Status WaitAndAct() override {
    int waitMs = -1;
    if (timerDue_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*timerDue_ - Clock::now()).count();
      waitMs = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, kMaxWaitMs));
    }
    int n = epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), waitMs);
    if (n < 0 && errno != EINTR)
      return Error{"network loop wait failed: " + SocketErrorText(errno)};
    int running = 0;
    for (int i = 0; i < n; i++) {
      int fd = events_[i].data.fd;
      if (fd == wakeFd_) {
        uint64_t v;
        while (::read(wakeFd_, &v, sizeof v) > 0) {
        }
        continue;
      }
      int flags = 0;
      if (events_[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (events_[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events_[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi_, fd, flags, &running);
    }
    if (timerDue_ && Clock::now() >= *timerDue_) {
      timerDue_.reset();
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    return std::nullopt;
  }

  // Each wait costs the ready sockets only.
  size_t MaxConnections() const override { return SIZE_MAX; }

  void Wake() override {
    uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  static int SocketCallback(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<EpollLoop*>(userp);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self->epfd_, EPOLL_CTL_DEL, s, nullptr);
      curl_multi_assign(self->multi_, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    int op = socketp ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(self->epfd_, op, s, &ev) != 0) {
      op = op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
      epoll_ctl(self->epfd_, op, s, &ev);
    }
    curl_multi_assign(self->multi_, s, self);  // any non-null marks the socket as registered
    return 0;
  }

  static int TimerCallback(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<EpollLoop*>(userp);
    if (timeoutMs < 0) {
      self->timerDue_.reset();
    } else {
      self->timerDue_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
  }

  const int epfd_;
  const int wakeFd_;
  CURLM* multi_ = nullptr;
  std::vector<epoll_event> events_;
  std::optional<Clock::time_point> timerDue_;
};

}  // namespace

Result<std::unique_ptr<NetLoop>> NetLoop::Create() {
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return Error{SocketErrorText(errno)};
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    Error err{SocketErrorText(errno)};
    ::close(epfd);
    return err;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd;
  epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFd, &ev);
  return std::unique_ptr<NetLoop>(new EpollLoop(epfd, wakeFd));
}

}  // namespace vk
