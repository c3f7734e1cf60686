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

// Waits until pred holds, for at most two seconds.
template <typename P>
bool Eventually(P pred) {
  for (int i = 0; i < 200; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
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

TEST(ChanTest, OfferIsDroppedWithoutAWaitingReceiver) {
  Chan<std::string> ch;
  EXPECT_FALSE(ch.Offer("lost"));
  EXPECT_FALSE(ch.TryReceive()) << "a dropped offer leaves nothing behind";
  auto got = std::async(std::launch::async, [&] { return ch.Receive(); });
  // Offer until the receiver is parked; exactly one offer gets through.
  int taken = 0;
  ASSERT_TRUE(Eventually([&] { return ch.Offer("page") ? ++taken : false; }));
  EXPECT_EQ(got.get(), "page");
  EXPECT_EQ(taken, 1);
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
    auto r = std::async(std::launch::async, [&] { return ReceiveEither(finished, host); });
    ASSERT_TRUE(Eventually([&] { return host.Offer("http://198.51.100.10:22091/DISCOVER.html"); }));
    auto v = r.get();
    ASSERT_EQ(v.index(), 1u);
    EXPECT_EQ(std::get<1>(v), "http://198.51.100.10:22091/DISCOVER.html");
  }
  // The finished wait is no longer registered: an offer on the other queue now fails.
  EXPECT_FALSE(finished.Offer(true));
  {
    auto r = std::async(std::launch::async, [&] { return ReceiveEither(finished, host); });
    finished.Send(true);
    auto v = r.get();
    EXPECT_EQ(v.index(), 0u);
  }
  EXPECT_FALSE(host.Offer("late")) << "nobody waits any more";
  finished.Post(true);
  EXPECT_EQ(ReceiveEither(finished, host).index(), 0u) << "a parked sender is served at once";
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
    auto r = std::async(std::launch::async, [&] { return ReceiveEither(finished, host); });
    while (!finished.Offer(true)) std::this_thread::yield();
    bool hostTaken = host.Offer("page");
    auto v = r.get();
    EXPECT_EQ(v.index(), 0u);
    EXPECT_FALSE(hostTaken) << "round " << round << ": the offer went to a served waiter";
    finished.Post(true);
    host.Post("page");
    EXPECT_EQ(ReceiveEither(host, finished).index(), 0u);
    EXPECT_EQ(ReceiveEither(host, finished).index(), 1u);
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
  EXPECT_FALSE(host.Offer("late")) << "an offer after the deadline met a waiter that had left";

  // A parked value is served even when the deadline has already passed.
  host.Post("parked");
  auto got = ReceiveEitherUntil(finished, host, start);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<1>(*got), "parked");

  // A value that comes before the deadline is delivered.
  auto r = std::async(std::launch::async, [&] {
    return ReceiveEitherUntil(finished, host, std::chrono::steady_clock::now() + 60s);
  });
  while (!finished.Offer(true)) std::this_thread::yield();
  got = r.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->index(), 0u);
}

}  // namespace
}  // namespace vk
