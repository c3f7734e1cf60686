#include "discovery/listener.h"

#include <gtest/gtest.h>

#include <future>
#include <variant>
#include <mutex>
#include <thread>

#include "discovery/discovery_loop.h"
#include "testing/captured_console.h"
#include "testing/probe_recorder.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// A listener on loopback with a probe recorder in place of HTTP probes.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
    ASSERT_TRUE(s.ok());
    listenerAddr = s.value().LocalAddr().value();
    listener = std::move(s.value());
    auto t = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
    ASSERT_TRUE(t.ok());
    device = std::move(t.value());
  }

  void Send(const std::string& payload) {
    std::vector<uint8_t> b(payload.begin(), payload.end());
    ASSERT_FALSE(device.WriteMsg(b, {}, listenerAddr));
  }

  // Runs a discovery loop with the listener alone on a thread of its own until the listener
  // has ended; the future is ready then.
  std::future<void> Start() {
    return std::async(std::launch::async, [this] {
      SocketWait wait;
      DiscoveryLoop loop = MakeLoop(wait);
      loop.Start();
      // Without senders the search has its outcome at once: the listener reports to no one.
      ASSERT_TRUE(loop.Outcome().has_value());
      EXPECT_TRUE(std::holds_alternative<NoneFound>(*loop.Outcome()));
      while (!loop.Ended()) loop.Turn();
    });
  }

  // A loop with the listener alone, its probes recorded and its lines captured.
  DiscoveryLoop MakeLoop(LoopWait& wait) {
    return DiscoveryLoop({}, std::move(listener), SearchSettings{}, flags, out.AsConsole(),
                         recorder.AsStarter(), nullptr, wait);
  }

  std::vector<std::pair<Endpoint, Endpoint>> Probes() { return recorder.Probes(); }

  static std::string Current() { return std::string(150, 'c') + "NEWCONFIG"; }

  UdpSocket listener;
  UdpSocket device;
  Endpoint listenerAddr;
  testing::ProbeRecorder recorder;
  testing::CapturedConsole out;
  RunFlags flags;
};

TEST_F(ListenerTest, NoDatagramEndsAfterOneSecond) {
  flags.verbose = true;
  auto t0 = std::chrono::steady_clock::now();
  Start().get();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(out.Text(), "Listener Addr: " + listenerAddr.String() + "\n");
}

TEST_F(ListenerTest, JudgesEachDatagram) {
  flags.info = true;
  auto done = Start();
  Send(std::string(91, 'x') + "NEWCONFIG");  // 100 bytes: ignored
  Send(std::string(200, 'o'));               // older device
  Send(Current());
  done.get();
  EXPECT_EQ(out.Text(), "Found older device:  127.0.0.1  - unable to talk to it\n");
  auto probes = Probes();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].first.String(), device.LocalAddr().value().String());
  // With control data the probe starts from the datagram's destination; where the platform has
  // none (Windows) the probe leaves the local address to the system.
  auto probe = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
  ASSERT_TRUE(probe.ok());
  const bool packetInfo = !probe.value().EnablePacketInfo(IpFamily::kV4);
  (void)probe.value().Close();
  EXPECT_EQ(probes[0].second.String(), packetInfo ? "127.0.0.1:0" : ":0");
  EXPECT_EQ(probes[0].second.zone, "");
}

TEST_F(ListenerTest, QuietWithoutFlags) {
  auto done = Start();
  Send(std::string(200, 'o'));
  Send(std::string(10, 's'));
  done.get();
  EXPECT_EQ(out.Text(), "");
}

TEST_F(ListenerTest, VerboseLinesPerDatagram) {
  flags.verbose = true;
  auto done = Start();
  Send("short");
  done.get();
  const std::string from = device.LocalAddr().value().String();
  EXPECT_EQ(out.Text(), "Listener Addr: " + listenerAddr.String() +
                            "\nReceived response from:  " + from + "\n");
}

TEST_F(ListenerTest, WaitsForItsProbesAfterTheLastRead) {
  ProbeSink* held = nullptr;
  ProbeTarget heldTarget;
  recorder.SetOnProbe([&](ProbeSink& sink, const ProbeTarget& t) {
    held = &sink;
    heldTarget = t;
  });
  SocketWait wait;
  DiscoveryLoop loop = MakeLoop(wait);
  loop.Start();
  Send(Current());
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < end) loop.Turn(end);
  EXPECT_FALSE(loop.Ended()) << "the listener must wait for its unfinished probe";
  ASSERT_NE(held, nullptr);
  held->Ended(heldTarget, testing::ProbeRecorder::Unanswered());
  loop.Turn(std::chrono::steady_clock::now());
  EXPECT_TRUE(loop.Ended());
}

// Replies that arrive together are judged in their order, and their probes are started as
// soon as none is left to read, not when the listener ends a second later.
TEST_F(ListenerTest, ProbesStartBeforeTheNextWait) {
  std::vector<UdpSocket> devices;
  for (int i = 0; i < 3; i++) {
    auto d = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
    ASSERT_TRUE(d.ok());
    devices.push_back(std::move(d.value()));
  }
  auto done = Start();
  const std::string current = Current();
  const std::vector<uint8_t> reply(current.begin(), current.end());
  for (UdpSocket& d : devices) ASSERT_FALSE(d.WriteMsg(reply, {}, listenerAddr));
  while (Probes().size() < devices.size() && done.wait_for(5ms) == std::future_status::timeout) {
  }
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout)
      << "the probes started only when the listener ended";
  auto probes = Probes();
  ASSERT_EQ(probes.size(), devices.size());
  for (size_t i = 0; i < devices.size(); i++) {
    EXPECT_EQ(probes[i].first, devices[i].LocalAddr().value()) << i;
  }
  done.get();
}

TEST(ProbeLocalAddrTest, OnlyThisHostsUnicastAddresses) {
  const std::vector<IPAddr> host = {IPAddr::V4(198, 51, 100, 1), *IPAddr::Parse("fe80::1")};
  struct Case {
    IPAddr dst;
    const char* want;
  };
  const Case cases[] = {
      {IPAddr(), ":0"},
      {IPAddr::V4(198, 51, 100, 1), "198.51.100.1:0"},
      {IPAddr::V4Mapped(198, 51, 100, 1), "198.51.100.1:0"},
      {IPAddr::V4(255, 255, 255, 255), ":0"},
      {IPAddr::V4(198, 51, 100, 255), ":0"},  // a subnet broadcast is no host address
      {IPAddr::V4(224, 0, 0, 1), ":0"},
      {IPAddr::V4(198, 51, 100, 77), ":0"},
  };
  for (const auto& c : cases) {
    ControlMessage cm;
    cm.dst = c.dst;
    EXPECT_EQ(ProbeLocalAddr(cm, host).String(), c.want) << c.dst.String();
  }
}

}  // namespace
}  // namespace vk
