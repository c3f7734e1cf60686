#include "loop.h"

#include <cerrno>
#include <utility>
#include <vector>

namespace vkdev {

Loop::Id Loop::Watch(int fd, short events, std::function<void(short)> fn) {
  const Id id = next_++;
  watches_.emplace(id, WatchEntry{fd, events, std::move(fn)});
  return id;
}

void Loop::Modify(Id id, short events) {
  if (auto it = watches_.find(id); it != watches_.end()) it->second.events = events;
}

void Loop::Unwatch(Id id) {
  watches_.erase(id);
}

Loop::Id Loop::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  const Id id = next_++;
  timers_.emplace(Clock::now() + delay, TimerEntry{id, std::move(fn)});
  return id;
}

void Loop::Cancel(Id id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      return;
    }
  }
}

bool Loop::Run() {
  std::vector<pollfd> fds;
  std::vector<Id> ids;
  while (!stop_) {
    // Due timers first, each taken out before it runs so it may re-arm itself.
    while (!stop_ && !timers_.empty() && timers_.begin()->first <= Clock::now()) {
      auto fn = std::move(timers_.begin()->second.fn);
      timers_.erase(timers_.begin());
      fn();
    }
    if (stop_) break;
    int timeoutMs = -1;
    if (!timers_.empty()) {
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
      timeoutMs = static_cast<int>(std::max<long long>(0, wait.count()));
    }
    fds.clear();
    ids.clear();
    for (const auto& [id, w] : watches_) {
      fds.push_back(pollfd{w.fd, w.events, 0});
      ids.push_back(id);
    }
    const int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (size_t i = 0; i < fds.size() && !stop_; ++i) {
      if (fds[i].revents == 0) continue;
      auto it = watches_.find(ids[i]);
      if (it == watches_.end()) continue;
      // A copy, so the callback may remove its own watch while it runs.
      auto fn = it->second.fn;
      fn(fds[i].revents);
    }
  }
  return true;
}

}  // namespace vkdev
