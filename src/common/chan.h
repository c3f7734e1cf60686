#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace vk {
namespace chan_detail {

// One lock serves every queue: hand-overs are few (a handful per device), and a single lock
// keeps the wait on two queues simple and free of ordering problems.
inline std::mutex& Lock() {
  static std::mutex m;
  return m;
}

// A task blocked on one or more queues; `which` tells the queue that completed it.
struct Waiter {
  std::condition_variable cv;
  bool done = false;
  int which = -1;
};

}  // namespace chan_detail

// An unbuffered queue: a value passes only from a sender to a receiver that meet. Every
// operation is thread-safe; none times out.
template <typename T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits until a receiver takes v.
  void Send(T v) {
    std::unique_lock lock(chan_detail::Lock());
    if (HandToReceiver(v)) return;
    chan_detail::Waiter w;
    senders_.push_back({&w, std::move(v)});
    w.cv.wait(lock, [&] { return w.done; });
  }

  // Parks v as a sender that waits to be taken and returns at once: to every receiver it looks
  // like a task blocked in Send(v), without a thread held for it.
  void Post(T v) {
    std::unique_lock lock(chan_detail::Lock());
    if (HandToReceiver(v)) return;
    senders_.push_back({nullptr, std::move(v)});
  }

  // Waits for a sender and returns its value.
  T Receive() {
    std::unique_lock lock(chan_detail::Lock());
    if (auto v = TakeFromSender()) return std::move(*v);
    chan_detail::Waiter w;
    std::optional<T> slot;
    receivers_.push_back({&w, &slot, 0});
    w.cv.wait(lock, [&] { return w.done; });
    return std::move(*slot);
  }

  // Takes a value only if a sender is waiting at this moment. Never waits.
  std::optional<T> TryReceive() {
    std::unique_lock lock(chan_detail::Lock());
    return TakeFromSender();
  }

 private:
  template <typename A, typename B>
  friend std::optional<std::variant<A, B>> ReceiveEitherUntil(
      Chan<A>& a, Chan<B>& b, std::optional<std::chrono::steady_clock::time_point> deadline);

  struct RecvEntry {
    chan_detail::Waiter* w;
    std::optional<T>* slot;
    int which;
  };
  struct SendEntry {
    chan_detail::Waiter* w;  // null for a posted value
    T value;
  };

  // Lock held. Moves v to the first waiting receiver, if any. A receiver waiting on two queues
  // that the other queue has already served is skipped: its entry here stays until it wakes.
  bool HandToReceiver(T& v) {
    while (!receivers_.empty() && receivers_.front().w->done) receivers_.pop_front();
    if (receivers_.empty()) return false;
    RecvEntry e = receivers_.front();
    receivers_.pop_front();
    *e.slot = std::move(v);
    e.w->done = true;
    e.w->which = e.which;
    e.w->cv.notify_one();
    return true;
  }

  // Lock held. Takes the value of the first waiting sender, if any, and releases that sender.
  std::optional<T> TakeFromSender() {
    if (senders_.empty()) return std::nullopt;
    SendEntry s = std::move(senders_.front());
    senders_.pop_front();
    if (s.w) {
      s.w->done = true;
      s.w->cv.notify_one();
    }
    return std::move(s.value);
  }

  // Lock held. Forgets every receiver entry of w.
  void DropReceiver(chan_detail::Waiter* w) {
    std::erase_if(receivers_, [w](const RecvEntry& e) { return e.w == w; });
  }

  std::deque<RecvEntry> receivers_;
  std::deque<SendEntry> senders_;
};

// Waits for whichever of a and b delivers first, or until deadline when one is given; absent
// when the deadline passed with nothing delivered. The variant's index tells which queue (0 for
// a, 1 for b). When both have a sender waiting, a is served first.
template <typename A, typename B>
std::optional<std::variant<A, B>> ReceiveEitherUntil(
    Chan<A>& a, Chan<B>& b, std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Got = std::variant<A, B>;
  std::unique_lock lock(chan_detail::Lock());
  if (auto v = a.TakeFromSender()) return Got(std::in_place_index<0>, std::move(*v));
  if (auto v = b.TakeFromSender()) return Got(std::in_place_index<1>, std::move(*v));
  chan_detail::Waiter w;
  std::optional<A> slotA;
  std::optional<B> slotB;
  a.receivers_.push_back({&w, &slotA, 0});
  b.receivers_.push_back({&w, &slotB, 1});
  if (deadline) {
    w.cv.wait_until(lock, *deadline, [&] { return w.done; });
  } else {
    w.cv.wait(lock, [&] { return w.done; });
  }
  // Under the lock: a sender either completed this waiter before the wait ended or finds no
  // entry of it any more.
  a.DropReceiver(&w);
  b.DropReceiver(&w);
  if (!w.done) return std::nullopt;
  if (w.which == 0) return Got(std::in_place_index<0>, std::move(*slotA));
  return Got(std::in_place_index<1>, std::move(*slotB));
}

}  // namespace vk
