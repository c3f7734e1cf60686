#include "common/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vk {
namespace {

using namespace std::chrono_literals;

// Waits on both queues without a deadline.
template <typename A, typename B>
std::variant<A, B> WaitEither(Chan<A>& a, Chan<B>& b) {
  return *ReceiveEitherUntil(a, b, std::nullopt);
}

TEST(ChanTest, SendWaitsForAReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(7);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "an unbuffered send completes only when a receiver takes it";
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, PostedValuesWaitForTheirReceiver) {
  Chan<bool> ch;
  EXPECT_FALSE(ch.TryReceive());
  ch.Post(true);
  ch.Post(false);
  EXPECT_EQ(ch.TryReceive(), std::optional<bool>(true));
  EXPECT_EQ(ch.Receive(), false);
  EXPECT_FALSE(ch.TryReceive());
}

TEST(ChanTest, ReceiveEitherTakesWhicheverComesFirst) {
  Chan<bool> finished;
  Chan<std::string> host;
  {
    auto r = std::async(std::launch::async, [&] { return WaitEither(finished, host); });
    host.Send("http://198.51.100.10:22091/DISCOVER.html");
    auto v = r.get();
    ASSERT_EQ(v.index(), 1u);
    EXPECT_EQ(std::get<1>(v), "http://198.51.100.10:22091/DISCOVER.html");
  }
  // The finished wait is no longer registered: a value posted on the other queue stays there.
  finished.Post(true);
  EXPECT_EQ(finished.TryReceive(), std::optional<bool>(true));
  {
    auto r = std::async(std::launch::async, [&] { return WaitEither(finished, host); });
    finished.Send(true);
    auto v = r.get();
    EXPECT_EQ(v.index(), 0u);
  }
  host.Post("late");
  EXPECT_EQ(host.TryReceive(), std::optional<std::string>("late")) << "nobody waits any more";
  finished.Post(true);
  EXPECT_EQ(WaitEither(finished, host).index(), 0u) << "a parked sender is served at once";
}

TEST(ChanTest, ManySendersEachDeliverOnce) {
  Chan<int> ch;
  std::vector<std::thread> senders;
  for (int i = 0; i < 16; i++) senders.emplace_back([&ch, i] { ch.Send(i); });
  for (int i = 0; i < 16; i++) ch.Post(100 + i);
  int sum = 0;
  for (int i = 0; i < 32; i++) sum += ch.Receive();
  for (auto& t : senders) t.join();
  EXPECT_EQ(sum, (0 + 15) * 16 / 2 + (100 + 115) * 16 / 2);
  EXPECT_FALSE(ch.TryReceive());
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

TEST(ChanTest, ATwoQueueWaiterIsServedOnce) {
  // Both queues deliver back to back while the waiter has not woken yet: the second value must
  // stay with its sender, never be handed to the already-served waiter and lost.
  for (int round = 0; round < 200; round++) {
    Chan<bool> finished;
    Chan<std::string> host;
    auto r = std::async(std::launch::async, [&] { return WaitEither(finished, host); });
    // Mostly the waiter is registered on both queues by now; either order must hold.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    finished.Send(true);  // may return before the waiter wakes
    host.Post("page");
    auto v = r.get();
    EXPECT_EQ(v.index(), 0u);
    EXPECT_EQ(host.TryReceive(), std::optional<std::string>("page"))
        << "round " << round << ": the value went to a served waiter";
    finished.Post(true);
    host.Post("page");
    EXPECT_EQ(WaitEither(host, finished).index(), 0u);
    EXPECT_EQ(WaitEither(host, finished).index(), 1u);
  }
}

TEST(ChanTest, ReceiveEitherUntilGivesUpAtItsDeadline) {
  using namespace std::chrono_literals;
  Chan<bool> finished;
  Chan<std::string> host;

  // Nothing comes: absent at the deadline, and the waiter leaves no trace that could swallow a
  // later offer.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReceiveEitherUntil(finished, host, start + 50ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  host.Post("late");
  EXPECT_EQ(host.TryReceive(), std::optional<std::string>("late"))
      << "a value after the deadline went to a waiter that had left";

  // A parked value is served even when the deadline has already passed.
  host.Post("parked");
  auto got = ReceiveEitherUntil(finished, host, start);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<1>(*got), "parked");

  // A value that comes before the deadline is delivered.
  auto r = std::async(std::launch::async, [&] {
    return ReceiveEitherUntil(finished, host, std::chrono::steady_clock::now() + 60s);
  });
  finished.Send(true);
  got = r.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->index(), 0u);
}

}  // namespace
}  // namespace vk
