#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace vkdev {

// A single-threaded poll loop with file-descriptor watches and one-shot timers. Everything runs
// on the thread that calls Run(); callbacks may add or remove watches and timers freely.
class Loop {
 public:
  using Id = uint64_t;
  using Clock = std::chrono::steady_clock;

  // Calls fn(revents) whenever fd is ready for events; the loop does not own fd.
  Id Watch(int fd, short events, std::function<void(short)> fn);
  // Changes the events of a live watch; unknown ids are ignored.
  void Modify(Id id, short events);
  // Removes a watch; its callback is never called again, even later in the current round.
  void Unwatch(Id id);
  // Calls fn once after delay; returns an id for Cancel.
  Id After(std::chrono::milliseconds delay, std::function<void()> fn);
  void Cancel(Id id);
  // Makes Run() return after the current callback.
  void Stop() { stop_ = true; }
  // Dispatches until Stop(); returns false if poll itself failed.
  bool Run();

 private:
  struct WatchEntry {
    int fd;
    short events;
    std::function<void(short)> fn;
  };
  struct TimerEntry {
    Id id;
    std::function<void()> fn;
  };
  Id next_ = 1;
  bool stop_ = false;
  std::map<Id, WatchEntry> watches_;
  std::multimap<Clock::time_point, TimerEntry> timers_;
};

}  // namespace vkdev
