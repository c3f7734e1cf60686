#include <atomic>

#include "probe/net_loop.h"

namespace vk {
namespace {

// The longest single wait: the library waits less when one of its own timeouts is due sooner,
// and a wake-up ends the wait at once; this only bounds a wait with nothing to do.
constexpr int kMaxWaitMs = 60000;
// Each of the library's waits on Windows visits every socket (three Winsock calls each, to watch
// it and to read back what happened), so its rounds stay short with this many connections; the
// probes of a burst beyond them wait their turn within their own time limits.
constexpr size_t kMaxConnections = 64;

// The library's own waiting: on Windows it watches its sockets through one Winsock event
// (WSAEventSelect), which reports a failed connect as readily as a ready one, and wakes through
// its own socket pair. Each round then lets every transfer move on.
class LibraryPollLoop final : public NetLoop {
 public:
  void Attach(CURLM* multi) override { multi_.store(multi, std::memory_order_release); }

  Status WaitAndAct() override {
    CURLM* multi = multi_.load(std::memory_order_relaxed);
    curl_multi_poll(multi, nullptr, 0, kMaxWaitMs, nullptr);
    int running = 0;
    curl_multi_perform(multi, &running);
    return std::nullopt;
  }

  size_t MaxConnections() const override { return kMaxConnections; }

  void Wake() override {
    if (CURLM* multi = multi_.load(std::memory_order_acquire)) curl_multi_wakeup(multi);
  }

 private:
  std::atomic<CURLM*> multi_{nullptr};
};

}  // namespace

Result<std::unique_ptr<NetLoop>> NetLoop::Create() {
  return std::unique_ptr<NetLoop>(new LibraryPollLoop);
}

}  // namespace vk
