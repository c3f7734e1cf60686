#include "platform/udp.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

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
  rx.SetReadDeadline(std::chrono::steady_clock::now() + 2s);
  for (const Sent& s : sent) {
    auto d = reader.Read();
    ASSERT_TRUE(d.ok()) << d.error().text;
    const DatagramBatch::Slot& got = *d.value();
    EXPECT_EQ(got.data.size(), std::min<size_t>(s.size, 1024)) << s.fill;
    EXPECT_EQ(std::vector<uint8_t>(got.data.begin(), got.data.end()),
              Payload(got.data.size(), s.fill))
        << s.fill;
    EXPECT_EQ(got.from, s.from->LocalAddr().value()) << s.fill;
  }
  rx.SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto none = reader.Read();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "read udp " + to.String() + ": i/o timeout");
}

// beforeWait runs only when the read is about to wait: never while a datagram is waiting in
// the socket or already taken from it.
TEST(DatagramReaderTest, BeforeWaitRunsOnlyWhenNothingIsWaiting) {
  UdpSocket rx = OpenLoopback();
  UdpSocket tx = OpenLoopback();
  const Endpoint to = rx.LocalAddr().value();
  DatagramReader reader(rx, 4, 1024, 0);
  int waits = 0;
  const std::function<void()> beforeWait = [&] { waits++; };
  rx.SetReadDeadline(std::chrono::steady_clock::now() + 2s);

  ASSERT_FALSE(tx.WriteMsg(Payload(10, 'x'), {}, to));
  std::this_thread::sleep_for(50ms);  // queued before the read looks
  ASSERT_TRUE(reader.Read(beforeWait).ok());
  EXPECT_EQ(waits, 0) << "a datagram was waiting";

  // The second datagram is sent only once the reader is about to wait for it.
  std::promise<void> waiting;
  const std::function<void()> signalWait = [&] {
    beforeWait();
    waiting.set_value();
  };
  std::thread late([&] {
    waiting.get_future().wait();
    (void)tx.WriteMsg(Payload(10, 'y'), {}, to);
  });
  auto d = reader.Read(signalWait);
  late.join();
  ASSERT_TRUE(d.ok()) << d.error().text;
  EXPECT_EQ(d.value()->data[0], 'y');
  EXPECT_EQ(waits, 1);

  rx.SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(reader.Read(beforeWait).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms) << "waited until the deadline";
  EXPECT_EQ(waits, 2);
  ASSERT_FALSE(rx.Close());
  EXPECT_FALSE(reader.Read(beforeWait).ok());
}

}  // namespace
}  // namespace vk
