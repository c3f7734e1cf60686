#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/netif.h"
#include "platform/sockaddr.h"
#include "platform/udp.h"
#include "platform/win32_util.h"
#include "testing/datagram_wait.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

UdpSocket OpenLoopback(UdpSocket::Options options = {}) {
  auto s = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), options);
  EXPECT_TRUE(s.ok()) << s.error().text;
  return s.ok() ? std::move(s.value()) : UdpSocket();
}

std::vector<uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// One datagram as a read handed it over, copied out of the batch it was read into.
struct Received {
  std::string data;
  size_t oobSize = 0;
  Endpoint from;
};

// Reads the next datagram of s through a batch of one slot of room payload bytes (and room for
// control data), waiting for it until wait from now.
Result<Received> ReadOne(UdpSocket& s, size_t room = 1024, std::chrono::milliseconds wait = 2s) {
  DatagramReader reader(s, 1, room, 256);
  auto got = testing::ReadBy(reader, s, std::chrono::steady_clock::now() + wait);
  if (!got.ok()) return got.error();
  const DatagramBatch::Slot& d = *got.value();
  return Received{std::string(d.data.begin(), d.data.end()), d.oob.size(), d.from};
}

TEST(UdpWindowsTest, NoPacketInformation) {
  UdpSocket s = OpenLoopback();
  EXPECT_TRUE(s.EnablePacketInfo(IpFamily::kV4));
  EXPECT_TRUE(s.EnablePacketInfo(IpFamily::kV6));
  EXPECT_TRUE(MarshalPacketInfo(IpFamily::kV4, IPAddr::V4(198, 51, 100, 1), 3).empty());
  EXPECT_TRUE(MarshalPacketInfo(IpFamily::kV6, *IPAddr::Parse("fe80::1"), 3).empty());
  ControlMessage cm;
  cm.dst = IPAddr::V4(198, 51, 100, 9);
  EXPECT_FALSE(ParseControlMessage({}, cm));
  EXPECT_EQ(cm.dst.String(), "198.51.100.9") << "nothing parsed, nothing changed";
  const uint8_t junk[] = {1, 2, 3};
  EXPECT_TRUE(ParseControlMessage(junk, cm));
  EXPECT_FALSE(s.Close());
}

TEST(UdpWindowsTest, ReadCutsLongDatagramsAndTakesNothingWhenNoneWaits) {
  UdpSocket rx = OpenLoopback();
  UdpSocket tx = OpenLoopback();
  const Endpoint to = rx.LocalAddr().value();
  ASSERT_FALSE(tx.WriteMsg(std::vector<uint8_t>(1500, 'a'), {}, to));
  ASSERT_FALSE(tx.WriteMsg(Bytes("VELKR"), {}, to));

  auto first = ReadOne(rx);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first.value().data, std::string(1024, 'a'))
      << "a longer datagram is cut to the slot, not an error";
  EXPECT_EQ(first.value().oobSize, 0u);
  EXPECT_EQ(first.value().from, tx.LocalAddr().value());
  auto second = ReadOne(rx);
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(second.value().data, "VELKR") << "the cut datagram was taken off whole";

  DatagramBatch batch(1, 1024, 256);
  ASSERT_FALSE(rx.ReadBatch(batch));
  EXPECT_EQ(batch.size(), 0u) << "nothing waiting, nothing taken, no error";
  EXPECT_FALSE(rx.Close());
  auto closed = ReadOne(rx);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text, "use of closed network connection");
  EXPECT_TRUE(rx.Close()) << "closing twice reports, and is harmless";
  EXPECT_FALSE(tx.Close());
}

TEST(UdpWindowsTest, PortUnreachableDoesNotFailTheNextRead) {
  // A send to a closed port draws an ICMP error; the next read must still wait for a datagram.
  UdpSocket gone = OpenLoopback();
  const Endpoint deadPort = gone.LocalAddr().value();
  ASSERT_FALSE(gone.Close());
  UdpSocket s = OpenLoopback();
  UdpSocket peer = OpenLoopback();
  ASSERT_FALSE(s.WriteMsg(Bytes("VELKR"), {}, deadPort));
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(peer.WriteMsg(Bytes("reply"), {}, s.LocalAddr().value()));
  auto d = ReadOne(s);
  ASSERT_TRUE(d.ok()) << d.error().text;
  EXPECT_EQ(d.value().data, "reply");
}

TEST(UdpWindowsTest, BindErrorsAndAddressReuse) {
  UdpSocket a = OpenLoopback();
  const Endpoint taken = a.LocalAddr().value();
  auto b = UdpSocket::Open(taken, {});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text.rfind("listen udp " + taken.String() + ": bind: ", 0), 0u)
      << b.error().text;
  EXPECT_GT(b.error().text.size(), ("listen udp " + taken.String() + ": bind: ").size())
      << "the system's reason follows";

  auto zone = UdpSocket::Open(*ResolveUDPAddr("[fe80::1%no-such-if0]:0"), {});
  ASSERT_FALSE(zone.ok());
  EXPECT_EQ(zone.error().text,
            "listen udp [fe80::1%no-such-if0]:0: no such interface: no-such-if0");

  UdpSocket::Options reuse;
  reuse.reuseAddr = true;
  reuse.receiveBuffer = 1 << 20;
  UdpSocket first = OpenLoopback(reuse);
  auto second = UdpSocket::Open(first.LocalAddr().value(), reuse);
  EXPECT_TRUE(second.ok()) << "SO_REUSEADDR lets a second socket share the port";
}

TEST(UdpWindowsTest, BroadcastSocketSendsToLoopback) {
  UdpSocket::Options options;
  options.broadcast = true;
  UdpSocket tx = OpenLoopback(options);
  UdpSocket rx = OpenLoopback();
  EXPECT_TRUE(tx.LocalAddr().value().ip.Is4Form());
  ASSERT_FALSE(tx.WriteMsg(Bytes("VELKR"), {}, rx.LocalAddr().value()));
  auto d = ReadOne(rx);
  ASSERT_TRUE(d.ok()) << d.error().text;
  EXPECT_EQ(d.value().data, "VELKR");
}

TEST(UdpWindowsTest, IPv6ZonesNameInterfaces) {
  // The loopback adapter stands in for a link: its name and its number are both valid zones.
  auto list = ListInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().text;
  const Interface* loop = nullptr;
  for (const auto& intf : list.value()) {
    if (intf.flags & kFlagLoopback) loop = &intf;
  }
  ASSERT_NE(loop, nullptr);
  const uint32_t index = ZoneToIndex(loop->name);
  ASSERT_NE(index, 0u) << loop->name;
  EXPECT_EQ(IndexToZone(index), loop->name);
  EXPECT_EQ(ZoneToIndex(std::to_string(index)), index);
  EXPECT_EQ(ZoneToIndex("no-such-if0"), 0u);
  EXPECT_EQ(IndexToZone(0), "");

  for (const std::string& zone : {loop->name, std::to_string(index)}) {
    auto s = UdpSocket::Open(Endpoint{*IPAddr::Parse("::1"), 0, zone}, {});
    ASSERT_TRUE(s.ok()) << s.error().text;
    auto local = s.value().LocalAddr();
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local.value().ip.String(), "::1");
    UdpSocket rx = std::move(s.value());
    auto tx = UdpSocket::Open(*ResolveUDPAddr("[::1]:0"), {});
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE(tx.value().WriteMsg(Bytes("VELKR"), {}, local.value()));
    auto d = ReadOne(rx);
    ASSERT_TRUE(d.ok()) << d.error().text;
    EXPECT_EQ(d.value().data, "VELKR");
    EXPECT_EQ(d.value().from.ip.String(), "::1");
  }
}

}  // namespace
}  // namespace vk
