#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp.h"
#include "testing/datagram_wait.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// No socket is involved, so the interface indexes 7 and 3 need not exist on the machine.
TEST(ControlMessageTest, RoundTripsPacketInfo) {
  ControlMessage cm;
  auto v6 = MarshalPacketInfo(IpFamily::kV6, *IPAddr::Parse("fe80::1"), 7);
  ASSERT_FALSE(ParseControlMessage(v6, cm));
  // IPv6 packet information has a single address field for both directions, so the source written
  // comes back as dst.
  EXPECT_EQ(cm.dst.String(), "fe80::1");
  EXPECT_EQ(cm.ifIndex, 7);

  auto v4 = MarshalPacketInfo(IpFamily::kV4, IPAddr::V4(198, 51, 100, 1), 3);
  ControlMessage cm4;
  ASSERT_FALSE(ParseControlMessage(v4, cm4));
  EXPECT_EQ(cm4.ifIndex, 3);
  // The send form carries the source in ipi_spec_dst; the header destination stays 0.0.0.0.
  EXPECT_EQ(cm4.dst.String(), "0.0.0.0");
}

TEST(ControlMessageTest, MalformedDataIsAnErrorAndKeepsEarlierFields) {
  ControlMessage cm;
  // A marker that all three parses below share: it must survive both the failed ones and the one
  // that skips its record.
  cm.dst = IPAddr::V4(198, 51, 100, 9);
  // Room for exactly one header, so the bound on the length is what decides, not a missing header.
  std::vector<uint8_t> bad(sizeof(cmsghdr), 0);
  cmsghdr h{};
  h.cmsg_len = 4096;  // longer than the buffer
  std::memcpy(bad.data(), &h, sizeof h);
  EXPECT_TRUE(ParseControlMessage(bad, cm));
  EXPECT_EQ(cm.dst.String(), "198.51.100.9");

  h.cmsg_len = 3;  // shorter than a header
  std::memcpy(bad.data(), &h, sizeof h);
  EXPECT_TRUE(ParseControlMessage(bad, cm));

  // Unknown records and a short tail are skipped without error.
  std::vector<uint8_t> other(CMSG_SPACE(4) + 3, 0);
  // With 16-byte headers this is 20, padded to 24 in a buffer of 27. The walk goes on at 24, where
  // 3 bytes cannot hold a header, and ends without error.
  h.cmsg_len = CMSG_LEN(4);
  h.cmsg_level = SOL_SOCKET;
  h.cmsg_type = 99;
  std::memcpy(other.data(), &h, sizeof h);
  EXPECT_FALSE(ParseControlMessage(other, cm));
  EXPECT_EQ(cm.dst.String(), "198.51.100.9");
}

TEST(UdpSocketTest, LoopbackReadWithDeadlineAndPacketInfo) {
  auto rx = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
  ASSERT_TRUE(rx.ok()) << rx.error().text;
  ASSERT_FALSE(rx.value().EnablePacketInfo(IpFamily::kV4));
  auto tx = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
  ASSERT_TRUE(tx.ok());
  auto to = rx.value().LocalAddr();
  ASSERT_TRUE(to.ok());

  std::vector<uint8_t> big(1500, 'a');
  ASSERT_FALSE(tx.value().WriteMsg(big, {}, to.value()));
  DatagramBatch batch(1, 1024, 256);
  ASSERT_FALSE(testing::WaitForDatagram(rx.value(), std::chrono::steady_clock::now() + 1s));
  ASSERT_FALSE(rx.value().ReadBatch(batch));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].data.size(), 1024u) << "a longer datagram is cut to the slot";
  EXPECT_EQ(batch[0].from.String(), tx.value().LocalAddr().value().String());
  ControlMessage cm;
  ASSERT_FALSE(batch[0].oob.empty());
  ASSERT_FALSE(ParseControlMessage(batch[0].oob, cm));
  EXPECT_EQ(cm.dst.String(), "127.0.0.1");

  ASSERT_FALSE(rx.value().ReadBatch(batch));
  EXPECT_EQ(batch.size(), 0u) << "nothing waiting, nothing taken, no error";
  ASSERT_FALSE(tx.value().WriteMsg(big, {}, to.value()));
  ASSERT_FALSE(testing::WaitForDatagram(rx.value(), std::chrono::steady_clock::now() + 1s));
  ASSERT_FALSE(rx.value().ReadBatch(batch));
  EXPECT_EQ(batch.size(), 1u);
  EXPECT_FALSE(rx.value().Close());
  auto closed = rx.value().ReadBatch(batch);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->text, "use of closed network connection");
}

TEST(UdpSocketTest, BindErrorsCarryTheReason) {
  auto a = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
  ASSERT_TRUE(a.ok());
  // Socket a stays open to the end of the test, which keeps its port taken while b tries to bind
  // it.
  auto taken = a.value().LocalAddr().value();
  auto b = UdpSocket::Open(taken, {});
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().text.find("bind: Address already in use"), std::string::npos)
      << b.error().text;
  // The zone names an interface that must not exist, and the error has to repeat that name.
  auto zone = UdpSocket::Open(*ResolveUDPAddr("[fe80::1%no-such-if0]:0"), {});
  ASSERT_FALSE(zone.ok());
  EXPECT_NE(zone.error().text.find("no-such-if0"), std::string::npos);
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

TEST(UdpSocketTest, MoveKeepsTheFamily) {
  // A moved IPv6 socket must still send in the IPv6 form (sending IPv4 addresses from it fails).
  auto s = UdpSocket::Open(*ResolveUDPAddr("[::1]:0"), {});
  ASSERT_TRUE(s.ok()) << s.error().text;
  UdpSocket moved(std::move(s.value()));
  UdpSocket assigned;
  assigned = std::move(moved);
  auto to = assigned.LocalAddr().value();
  const uint8_t b[] = {'V', 'E', 'L', 'K', 'R'};
  EXPECT_FALSE(assigned.WriteMsg(b, {}, to));
}

// The system's drop count: SO_MEMINFO tells it at any time; a datagram queued after drops
// carries the count of that moment in its control data, one queued before carries none.
TEST(UdpSocketTest, DropCountComesWithDatagramsAndOnRequest) {
  UdpSocket::Options small;
  small.receiveBuffer = 1;  // the system's smallest buffer
  auto rx = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), small);
  auto tx = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
  ASSERT_TRUE(rx.ok() && tx.ok());
  UdpSocket& s = rx.value();
  ASSERT_FALSE(s.EnableDropCount());
  // The baseline: nothing has been sent yet, so every drop counted later comes from the burst.
  EXPECT_EQ(s.DropCount().value(), 0);
  auto granted = s.ReceiveBufferSize();
  ASSERT_TRUE(granted.ok());
  EXPECT_GT(granted.value(), 0);
  const Endpoint to = s.LocalAddr().value();
  // 100 datagrams of 200 bytes are far more than the smallest buffer holds, and nothing reads
  // until all are sent.
  const int burst = 100;
  for (int i = 0; i < burst; i++) {
    // A send succeeds even when the receiving socket drops the datagram, so the loss shows only in
    // the receiver's count.
    ASSERT_FALSE(tx.value().WriteMsg(std::vector<uint8_t>(200, 'b'), {}, to));
  }
  // The 256 bytes of control room are needed for the drop count to arrive with a datagram.
  DatagramReader reader(s, 64, 1024, 256);
  int read = 0;
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  // Drains the queue; the loop ends when ReadBy fails, once the deadline passes with nothing left.
  for (auto got = testing::ReadBy(reader, s, deadline); got.ok();
       got = testing::ReadBy(reader, s, deadline)) {
    EXPECT_FALSE(got.value()->drops.has_value()) << "queued before the first drop";
    read++;
  }
  const int64_t drops = s.DropCount().value();
  EXPECT_GT(drops, 0);
  // Nothing may go missing uncounted: if 5 datagrams were read, the count must be 95.
  EXPECT_EQ(read + drops, burst);

  // The queue is empty again, so this one fits and is the first to be queued after the drops.
  ASSERT_FALSE(tx.value().WriteMsg(std::vector<uint8_t>(200, 'l'), {}, to));
  auto late = testing::ReadBy(reader, s, std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(late.ok()) << late.error().text;
  // The control data carries the running total, not the drops since the last datagram, so it
  // equals what DropCount told.
  EXPECT_EQ(late.value()->drops, std::optional<uint32_t>(static_cast<uint32_t>(drops)));
  // Unchanged, so the late datagram itself caused no drop.
  EXPECT_EQ(s.DropCount().value(), drops);
  (void)s.Close();
  EXPECT_FALSE(s.DropCount().ok());
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

using namespace std::chrono_literals;

// One batch read takes every datagram waiting, each with its own packet information: a socket
// on the any-address is sent to at two loopback addresses in turn.
TEST(DatagramReaderTest, PacketInformationBelongsToEachDatagram) {
  auto rx = UdpSocket::Open(*ResolveUDPAddr("0.0.0.0:0"), {});
  ASSERT_TRUE(rx.ok()) << rx.error().text;
  ASSERT_FALSE(rx.value().EnablePacketInfo(IpFamily::kV4));
  auto tx = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
  ASSERT_TRUE(tx.ok());
  const int port = rx.value().LocalAddr().value().port;
  const std::vector<std::string> dests = {"127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.1"};
  for (const std::string& d : dests) {
    const std::vector<uint8_t> b(150, 'p');
    ASSERT_FALSE(tx.value().WriteMsg(b, {}, Endpoint{*IPAddr::Parse(d), port, ""}));
  }
  DatagramReader reader(rx.value(), 64, 1024, 256);
  // One deadline for all four reads, not a fresh one for each.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  for (const std::string& d : dests) {
    auto got = testing::ReadBy(reader, rx.value(), deadline);
    ASSERT_TRUE(got.ok()) << got.error().text;
    ControlMessage cm;
    ASSERT_FALSE(got.value()->oob.empty());
    ASSERT_FALSE(ParseControlMessage(got.value()->oob, cm));
    EXPECT_EQ(cm.dst.String(), d);
    EXPECT_EQ(got.value()->data.size(), 150u);
  }
  // All four were handed out, so nothing may be left over in the reader.
  EXPECT_FALSE(reader.Buffered());
}

// Datagrams taken in one batch are handed out one by one with no further system read: the reader
// keeps no time, and a caller that stops reading finds them at its next read.
TEST(DatagramReaderTest, DatagramsAlreadyTakenAreHandedOutInOrder) {
  auto rx = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
  auto tx = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
  ASSERT_TRUE(rx.ok() && tx.ok());
  UdpSocket& s = rx.value();
  const Endpoint to = s.LocalAddr().value();
  for (char c : std::string("abc")) {
    ASSERT_FALSE(tx.value().WriteMsg(std::vector<uint8_t>(8, static_cast<uint8_t>(c)), {}, to));
  }
  DatagramReader reader(s, 64, 1024, 0);
  auto first = testing::ReadBy(reader, s, std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first.value()->data[0], 'a');
  ASSERT_TRUE(reader.Buffered()) << "one read took all three";
  for (char c : std::string("bc")) {
    auto d = reader.TryRead();
    ASSERT_TRUE(d.ok()) << d.error().text;
    ASSERT_NE(d.value(), nullptr);
    EXPECT_EQ(d.value()->data[0], c);
  }
  EXPECT_FALSE(reader.Buffered());
}

}  // namespace
}  // namespace vk
