#include "platform/udp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/udp_system.h"
#include "testing/datagram_wait.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

UdpSocket OpenLoopback() {
  auto s = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
  EXPECT_TRUE(s.ok()) << s.error().text;
  return s.ok() ? std::move(s.value()) : UdpSocket();
}

std::vector<uint8_t> Payload(size_t n, char fill) {
  std::vector<uint8_t> b(n, static_cast<uint8_t>(fill));
  return b;
}

// A watched socket's flags come from the bits its system names for each: any one bit of a flag's
// sets it, and a bit of none sets nothing.
TEST(WatchEventsTest, ReadsEachFlagByTheSystemsBits) {
  constexpr PollBits kBits{0x01 | 0x02, 0x04, 0x10 | 0x20};
  struct Case {
    short revents;
    uint8_t want;
  };
  const Case cases[] = {
      {0, 0},
      {0x01, kWatchReadable},
      {0x02, kWatchReadable},
      {0x04, kWatchWritable},
      {0x10, kWatchError},
      {0x20, kWatchError},
      {0x08, 0},
      {0x01 | 0x04 | 0x20, kWatchReadable | kWatchWritable | kWatchError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WatchEvents(c.revents, kBits), c.want) << "revents " << c.revents;
  }
}

// A socket closes itself when its owner lets it go, so its port is free again at once; a socket
// moved away keeps working after the one it came from is gone.
TEST(UdpSocketTest, ClosesItselfWhenLetGo) {
  auto bound = [](const UdpSocket& s) { return s.LocalAddr().value(); };
  {
    Endpoint at;
    {
      UdpSocket s = OpenLoopback();
      at = bound(s);
    }
    auto again = UdpSocket::Open(at, {});
    EXPECT_TRUE(again.ok()) << "destroyed: " << again.error().text;
  }
  {
    UdpSocket s = OpenLoopback();
    const Endpoint at = bound(s);
    s = OpenLoopback();
    auto again = UdpSocket::Open(at, {});
    EXPECT_TRUE(again.ok()) << "assigned over: " << again.error().text;
  }
  {
    UdpSocket kept;
    {
      UdpSocket s = OpenLoopback();
      kept = std::move(s);
    }
    UdpSocket tx = OpenLoopback();
    const std::vector<uint8_t> data = Payload(3, 'k');
    ASSERT_FALSE(tx.WriteMsg(data, {}, bound(kept)));
    DatagramReader reader(kept, 1, 16, 0);
    auto got = testing::ReadBy(reader, kept, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(got.ok()) << "moved away: " << got.error().text;
    EXPECT_EQ(got.value()->data.size(), 3u);
  }
}

// Datagrams from two senders, more of them than one batch holds: each comes out once, in the
// order sent, cut to the slot size, with its own source.
TEST(DatagramReaderTest, HandsOutEveryDatagramInOrderCutToTheSlot) {
  UdpSocket rx = OpenLoopback();
  UdpSocket a = OpenLoopback();
  UdpSocket b = OpenLoopback();
  const Endpoint to = rx.LocalAddr().value();
  struct Sent {
    UdpSocket* from;
    size_t size;
    char fill;
  };
  const std::vector<Sent> sent = {{&a, 200, 'a'},  {&b, 1500, 'b'}, {&a, 1024, 'c'}, {&b, 5, 'd'},
                                  {&a, 1025, 'e'}, {&b, 101, 'f'},  {&a, 0, 'g'}};
  for (const Sent& s : sent) ASSERT_FALSE(s.from->WriteMsg(Payload(s.size, s.fill), {}, to));

  DatagramReader reader(rx, 3, 1024, 0);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  for (const Sent& s : sent) {
    auto d = testing::ReadBy(reader, rx, deadline);
    ASSERT_TRUE(d.ok()) << d.error().text;
    const DatagramBatch::Slot& got = *d.value();
    EXPECT_EQ(got.data.size(), std::min<size_t>(s.size, 1024)) << s.fill;
    EXPECT_EQ(std::vector<uint8_t>(got.data.begin(), got.data.end()),
              Payload(got.data.size(), s.fill))
        << s.fill;
    EXPECT_EQ(got.from, s.from->LocalAddr().value()) << s.fill;
  }
  auto none = reader.TryRead();
  ASSERT_TRUE(none.ok()) << none.error().text;
  EXPECT_EQ(none.value(), nullptr) << "each one once";
}

// A read never waits: with nothing waiting it hands out nothing and no error, and the datagram
// comes out once it has arrived; on a closed socket it fails.
TEST(DatagramReaderTest, TryReadNeverWaits) {
  UdpSocket rx = OpenLoopback();
  UdpSocket tx = OpenLoopback();
  const Endpoint to = rx.LocalAddr().value();
  DatagramReader reader(rx, 4, 1024, 0);
  auto none = reader.TryRead();
  ASSERT_TRUE(none.ok()) << none.error().text;
  EXPECT_EQ(none.value(), nullptr);

  ASSERT_FALSE(tx.WriteMsg(Payload(10, 'x'), {}, to));
  ASSERT_FALSE(testing::WaitForDatagram(rx, std::chrono::steady_clock::now() + 2s));
  auto got = reader.TryRead();
  ASSERT_TRUE(got.ok()) << got.error().text;
  ASSERT_NE(got.value(), nullptr);
  EXPECT_EQ(got.value()->data[0], 'x');
  EXPECT_EQ(reader.TryRead().value(), nullptr) << "one datagram, handed out once";

  ASSERT_FALSE(rx.Close());
  auto closed = reader.TryRead();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text, "use of closed network connection");
}

// More sockets than Windows' event waits take: the flags name exactly the sockets with a
// datagram waiting, and a closed socket is never ready.
TEST(SocketWaitTest, TellsWhichOfManySocketsHaveADatagram) {
  SocketWait wait;
  UdpSocket tx = OpenLoopback();
  std::vector<UdpSocket> rx(100);
  for (UdpSocket& s : rx) s = OpenLoopback();
  std::vector<SocketWatch> polled;
  for (const UdpSocket& s : rx) polled.push_back(ReadableWatch(s));
  for (size_t i : {3u, 70u, 99u}) {
    ASSERT_FALSE(tx.WriteMsg(Payload(5, 'x'), {}, rx[i].LocalAddr().value()));
  }
  const Endpoint closedAddr = rx[50].LocalAddr().value();
  ASSERT_FALSE(tx.WriteMsg(Payload(5, 'x'), {}, closedAddr));
  ASSERT_FALSE(rx[50].Close());
  polled[50] = ReadableWatch(rx[50]);  // a closed socket's watch
  std::vector<uint8_t> want(rx.size(), 0);
  want[3] = want[70] = want[99] = kWatchReadable;
  // A datagram may take a moment to be queued on some systems: wait until all three are.
  std::vector<uint8_t> ready;
  const auto limit = std::chrono::steady_clock::now() + 10s;
  do {
    ASSERT_FALSE(wait.Wait(polled, limit, ready));
  } while (ready != want && std::chrono::steady_clock::now() < limit);
  EXPECT_EQ(ready, want);
  for (size_t i = 0; i < rx.size(); i++) (void)rx[i].Close();
}

TEST(SocketWaitTest, AWaitWithNothingReadyLastsUntilItsDeadline) {
  SocketWait wait;
  UdpSocket rx = OpenLoopback();
  const std::vector<SocketWatch> polled = {ReadableWatch(rx)};
  std::vector<uint8_t> ready;
  // The wait does not spin: it returns only a few times before the deadline.
  const auto t0 = wait.Now();
  int waits = 0;
  do {
    ASSERT_FALSE(wait.Wait(polled, t0 + 50ms, ready));
    waits++;
  } while (wait.Now() < t0 + 50ms);
  EXPECT_EQ(ready, std::vector<uint8_t>{0});
  EXPECT_LT(waits, 5);
  // With nothing at all to wait on it waits out its deadline, and refuses to wait without one.
  const auto t1 = wait.Now();
  ASSERT_FALSE(wait.Wait({}, t1 + 20ms, ready));
  EXPECT_GE(wait.Now(), t1 + 20ms);
  EXPECT_TRUE(wait.Wait({}, std::nullopt, ready).has_value());
  (void)rx.Close();
}

}  // namespace
}  // namespace vk
