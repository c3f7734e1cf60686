#include "discovery/reply_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discovery/protocol.h"
#include "testing/captured_console.h"
#include "testing/probe_recorder.h"
#include "testing/reply_window.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

TEST(LossLineTest, SaysHowManyWhereAndTheRemedyOnlyWhenSomethingWasLost) {
  const Endpoint v4{IPAddr::V4(198, 51, 100, 1), 22092, ""};
  const Endpoint v6{*IPAddr::Parse("fe80::1"), 22092, "eth0"};
  struct Case {
    int64_t lost;
    Endpoint local;
    std::optional<int> granted;
    std::optional<std::string> want;
  } cases[] = {
      {0, v4, 425984, std::nullopt},
      {-1, v4, 425984, std::nullopt},
      {1, v4, 4608,
       "vkfind: 1 datagram to 198.51.100.1:22092 was dropped: its receive buffer of 4608 bytes "
       "was full, so devices may be missing; raise net.core.rmem_max (see vkfind(1))"},
      {2718, v6, 425984,
       "vkfind: 2718 datagrams to [fe80::1%eth0]:22092 were dropped: its receive buffer of "
       "425984 bytes was full, so devices may be missing; raise net.core.rmem_max (see "
       "vkfind(1))"},
      {3, v4, std::nullopt,
       "vkfind: 3 datagrams to 198.51.100.1:22092 were dropped: its receive buffer was full, so "
       "devices may be missing; raise net.core.rmem_max (see vkfind(1))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LossLine(c.lost, c.local, c.granted), c.want) << c.lost;
  }
}

TEST(LostDatagramsTest, TheKernelsCountAtTheLastReadUnlessItTellsNone) {
  EXPECT_EQ(LostDatagrams(0, Error{"not counted"}), 0);
  EXPECT_EQ(LostDatagrams(3, Error{"not counted"}), 3);
  EXPECT_EQ(LostDatagrams(3, int64_t{7}), 7);
  EXPECT_EQ(LostDatagrams(0, int64_t{0}), 0);
  // A count that wrapped in the 32-bit control data is still never taken below what was seen.
  EXPECT_EQ(LostDatagrams(9, int64_t{7}), 9);
}

// A reader on loopback with a probe recorder in place of HTTP probes.
class ReplyReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
    ASSERT_TRUE(s.ok());
    rx = std::move(s.value());
    rxAddr = rx.LocalAddr().value();
    auto t = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
    ASSERT_TRUE(t.ok());
    device = std::move(t.value());
  }

  void Send(const std::string& payload) {
    ASSERT_FALSE(device.WriteMsg(std::vector<uint8_t>(payload.begin(), payload.end()), {}, rxAddr));
  }

  // A sender's policy: one deadline for the window, the stop flag, the window lines.
  ReplyReadPolicy SenderPolicy() {
    ReplyReadPolicy p;
    p.stopBeforeRead = &stopped;
    p.windowLines = true;
    p.probeTarget = [](const Endpoint& from) {
      return ProbeTarget{from, Endpoint{IPAddr::V4(127, 0, 0, 1), 0, ""}};
    };
    return p;
  }

  std::vector<std::pair<Endpoint, Endpoint>> Probes() { return recorder.Probes(); }

  // A reader of rx with policy, its probes recorded, its lines captured.
  std::unique_ptr<ReplyReader> Reader(ReplyReadPolicy policy) {
    return std::make_unique<ReplyReader>(rx, std::move(policy), flags, out.AsConsole(), starter,
                                         probes);
  }

  // Counts the probes' news, as a discovery socket does.
  struct Count final : ProbeSink {
    void Started(const ProbeTarget&) override { started++; }
    void Ended(const ProbeTarget&, const ProbeOutcome&) override { ended++; }
    bool AllEnded() const { return ended == started; }
    int started = 0;
    int ended = 0;
  };

  UdpSocket rx;
  Endpoint rxAddr;
  UdpSocket device;
  testing::ProbeRecorder recorder;
  testing::CapturedConsole out;
  RunFlags flags;
  bool stopped = false;  // the stop flag of the sender's policy
  ProbeStarter starter = recorder.AsStarter();
  Count probes;
};

TEST_F(ReplyReaderTest, SenderWindowReadsUntilItsDeadlineWithItsVerboseLines) {
  flags.verbose = true;
  auto owned = Reader(SenderPolicy());
  ReplyReader& reader = *owned;
  Send(std::string(150, 'c') + "NEWCONFIG");
  Send("short");
  testing::ReadWindowToItsEnd(reader, std::chrono::steady_clock::now() + 300ms);
  const std::string from = device.LocalAddr().value().String();
  const std::string more = "Looking for more responses on:  " + rxAddr.String() + "\n";
  EXPECT_EQ(out.Text(), "Received response from:  " + from + "\n" + more +
                            "Received response from:  " + from + "\n" + more +
                            "Error on received response:  read udp " + rxAddr.String() +
                            ": i/o timeout\n");
  ASSERT_EQ(Probes().size(), 1u) << "the window's probes are handed over when it ends";
  EXPECT_EQ(Probes()[0].second.String(), "127.0.0.1:0");
  EXPECT_EQ(reader.DatagramsSeen(), 2);
  EXPECT_EQ(probes.started, 1);
  EXPECT_TRUE(probes.AllEnded());
}

TEST_F(ReplyReaderTest, StopFlagEndsTheWindowBeforeAFurtherRead) {
  flags.verbose = true;  // a window that ends by a failed read says so; a stopped one does not
  const std::string failed = "Error on received response:";
  auto owned = Reader(SenderPolicy());
  ReplyReader& reader = *owned;
  Send(std::string(150, 'c') + "NEWCONFIG");
  ASSERT_FALSE(testing::WaitForDatagram(rx, std::chrono::steady_clock::now() + 2s));
  stopped = true;
  // The read under way takes what came; the flag then ends the window before another read.
  EXPECT_TRUE(reader.ReadWaiting(std::chrono::steady_clock::now() + 2s, SystemClock()));
  EXPECT_EQ(out.Text().find(failed), std::string::npos) << "stopped as a failed read";
  EXPECT_EQ(Probes().size(), 1u) << "the probes judged are handed over";
  EXPECT_EQ(reader.DatagramsSeen(), 1);
  // What comes later is there for a window that may read.
  Send(std::string(150, 'c') + "NEWCONFIG");
  stopped = false;
  testing::ReadWindowToItsEnd(reader, std::chrono::steady_clock::now() + 300ms);
  EXPECT_NE(out.Text().find(failed), std::string::npos) << "the window did not run to its end";
  EXPECT_EQ(Probes().size(), 2u);
  EXPECT_EQ(probes.started, 2);
  EXPECT_TRUE(probes.AllEnded());
}

TEST_F(ReplyReaderTest, TheWindowsEndStopsTheNextBatchNotTheOneTaken) {
  flags.verbose = true;
  auto owned = Reader(SenderPolicy());
  ReplyReader& reader = *owned;
  Send(std::string(150, 'c') + "NEWCONFIG");
  ASSERT_FALSE(testing::WaitForDatagram(rx, std::chrono::steady_clock::now() + 2s));
  // Past the end: nothing more is taken from the system, and the window ends as timed out.
  EXPECT_TRUE(reader.ReadWaiting(std::chrono::steady_clock::now(), SystemClock()));
  EXPECT_EQ(out.Text(), "Error on received response:  read udp " + rxAddr.String() +
                            ": i/o timeout\n");
  EXPECT_TRUE(Probes().empty());
  EXPECT_EQ(reader.DatagramsSeen(), 0);
}

// A burst that keeps the socket full hands its probes over kProbeHandoverMax at a time, not all
// at its end: every reply judged keeps one more on its way, so no read finds the socket empty
// until the burst is over.
#ifndef _WIN32
// Linux's loopback queues a datagram before its send returns; Windows' may not, and a read could
// find the socket empty in the middle of the burst.
TEST_F(ReplyReaderTest, ALongBurstIsHandedOverAtMostTheCapAtATime) {
  const size_t burst = kProbeHandoverMax + 100;
  const std::string current = std::string(150, 'c') + "NEWCONFIG";
  size_t sentSoFar = 0;
  auto sendOne = [&] {
    Send(current);
    sentSoFar++;
  };
  std::vector<size_t> batches;
  const ProbeStarter counting = [&](std::span<const ProbeTarget> targets, ProbeSink&) {
    batches.push_back(targets.size());
  };
  ReplyReadPolicy p;
  p.probeTarget = [&](const Endpoint& from) {
    if (sentSoFar < burst) sendOne();
    return ProbeTarget{from, {}};
  };
  ReplyReader reader(rx, std::move(p), flags, out.AsConsole(), counting, probes);
  for (int i = 0; i < 8; i++) sendOne();
  ASSERT_FALSE(testing::WaitForDatagram(rx, std::chrono::steady_clock::now() + 2s));
  EXPECT_FALSE(reader.ReadWaiting(std::nullopt, SystemClock())) << "the burst ended the window";
  EXPECT_EQ(batches, (std::vector<size_t>{kProbeHandoverMax, burst - kProbeHandoverMax}));
}
#endif

// The listener's policy: a deadline per read, control data of long replies only; no window
// lines.
TEST_F(ReplyReaderTest, ListenerPolicyLooksAtControlDataOfLongRepliesOnly) {
  int controlSeen = 0;
  ReplyReadPolicy p;
  p.controlData = [&](std::span<const uint8_t>) { controlSeen++; };
  p.probeTarget = [](const Endpoint& from) { return ProbeTarget{from, {}}; };
  auto owned = Reader(std::move(p));
  ReplyReader& reader = *owned;
  Send(std::string(kReplyMinExclusive, 'x'));  // not long enough to be looked at
  Send(std::string(kReplyMinExclusive + 1, 'o'));
  auto t0 = std::chrono::steady_clock::now();
  testing::ReadEachWithinToItsEnd(reader, rx, 300ms);
  // Each read waits its own timeout: the window ends one timeout after the last datagram.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_EQ(controlSeen, 1);
  EXPECT_EQ(out.Text(), "") << "no line without -v and -i";
}

}  // namespace
}  // namespace vk
