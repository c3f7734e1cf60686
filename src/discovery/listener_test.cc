#include "discovery/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "discovery/discovery_loop.h"
#include "testing/captured_console.h"
#include "testing/fed_wait.h"
#include "testing/probe_recorder.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// A listener on loopback with a probe recorder in place of HTTP probes, served on a fed clock
// as its loop serves it, on the test's thread.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
    ASSERT_TRUE(s.ok());
    listenerAddr = s.value().LocalAddr().value();
    conn = std::move(s.value());
    auto t = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
    ASSERT_TRUE(t.ok());
    device = std::move(t.value());
    // Until every datagram sent is read, one is on its way.
    wait.SetBeforeWait([this] { return listener && listener->DatagramsSeen() < sent; });
  }

  void Send(const std::string& payload, UdpSocket* from = nullptr) {
    std::vector<uint8_t> b(payload.begin(), payload.end());
    ASSERT_FALSE((from ? *from : device).WriteMsg(b, {}, listenerAddr));
    sent++;
  }

  // Starts the listener, its probes recorded and its lines captured.
  void Start() {
    listener.emplace(std::move(conn), SocketTools{.flags = flags,
                                                  .console = console,
                                                  .startProbes = starter,
                                                  .clock = wait});
    listener->Start();
  }

  // Serves the listener's reads as its loop does, until they are over; returns the fed time
  // they took from the call.
  std::chrono::nanoseconds RunReads() {
    const auto t0 = wait.Now();
    std::vector<uint8_t> events;
    while (listener->Reading()) {
      const SocketWatch watches[] = {ReadableWatch(listener->Conn())};
      if (auto err = wait.Wait(watches, listener->Deadline(), events)) {
        ADD_FAILURE() << err->text;
        break;
      }
      if (wait.Now() >= listener->Deadline()) {
        listener->ReadTimedOut();
      } else if (events[0] != 0) {
        listener->ReadReady();
      }
    }
    return wait.Now() - t0;
  }

  std::vector<std::pair<Endpoint, Endpoint>> Probes() { return recorder.Probes(); }

  static std::string Current() { return std::string(150, 'c') + "NEWCONFIG"; }

  UdpSocket conn;
  UdpSocket device;
  Endpoint listenerAddr;
  int64_t sent = 0;
  testing::ProbeRecorder recorder;
  testing::CapturedConsole out;
  const Console console = out.AsConsole();
  const ProbeStarter starter = recorder.AsStarter();
  testing::FedWait wait;
  RunFlags flags;
  std::optional<Listener> listener;
};

TEST_F(ListenerTest, NoDatagramEndsAfterOneSecond) {
  flags.verbose = true;
  Start();
  EXPECT_EQ(RunReads(), kListenerReadTimeout);
  EXPECT_TRUE(listener->Done());
  EXPECT_EQ(out.Text(), "Listener Addr: " + listenerAddr.String() + "\n");
}

TEST_F(ListenerTest, JudgesEachDatagram) {
  flags.info = true;
  Send(std::string(91, 'x') + "NEWCONFIG");  // 100 bytes: ignored
  Send(std::string(200, 'o'));               // older device
  Send(Current());
  Start();
  RunReads();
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
  Send(std::string(200, 'o'));
  Send(std::string(10, 's'));
  Start();
  RunReads();
  EXPECT_EQ(out.Text(), "");
}

TEST_F(ListenerTest, VerboseLinesPerDatagram) {
  flags.verbose = true;
  Send("short");
  Start();
  RunReads();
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
  Send(Current());
  Start();
  RunReads();
  EXPECT_FALSE(listener->Done()) << "the listener must wait for its unfinished probe";
  ASSERT_NE(held, nullptr);
  held->Ended(heldTarget, testing::ProbeRecorder::Unanswered());
  listener->ServeProbeEnds();
  EXPECT_TRUE(listener->Done());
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
  for (UdpSocket& d : devices) Send(Current(), &d);
  // The first read takes what has come; the rest, were any still on their way, come with the
  // next reads, each within a second of the last.
  Start();
  const auto t0 = wait.Now();
  while (Probes().size() < devices.size() && listener->Reading()) {
    const SocketWatch watches[] = {ReadableWatch(listener->Conn())};
    std::vector<uint8_t> events;
    ASSERT_FALSE(wait.Wait(watches, listener->Deadline(), events));
    if (wait.Now() >= listener->Deadline()) break;
    if (events[0] != 0) listener->ReadReady();
  }
  EXPECT_EQ(wait.Now(), t0) << "the probes started only when the listener ended";
  EXPECT_TRUE(listener->Reading());
  auto probes = Probes();
  ASSERT_EQ(probes.size(), devices.size());
  for (size_t i = 0; i < devices.size(); i++) {
    EXPECT_EQ(probes[i].first, devices[i].LocalAddr().value()) << i;
  }
  RunReads();
}

// Without senders the search has its outcome at once: the listener waits for no sender.
TEST(ListenerLoopTest, ALoopWithTheListenerAloneHasItsOutcomeAtOnce) {
  auto s = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
  ASSERT_TRUE(s.ok());
  testing::ProbeRecorder recorder;
  testing::FedWait wait;
  DiscoveryLoop loop({}, std::move(s.value()), SearchSettings{}, RunFlags{}, Console(),
                     recorder.AsStarter(), nullptr, wait);
  loop.Start();
  ASSERT_TRUE(loop.Outcome().has_value());
  EXPECT_TRUE(std::holds_alternative<NoneFound>(*loop.Outcome()));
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
