#include "discovery/reply_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/protocol.h"
#include "testing/captured_console.h"
#include "testing/probe_recorder.h"
#include "testing/reply_window.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// The rows cover no loss (0 and -1 give no line), the singular for 1, an IPv6 address printed in
// brackets with its zone, and an unknown buffer size, which leaves out the words about bytes.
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
  // An Error in place of the count stands for a system that tells none: the count seen with the
  // datagrams, here 0 and then 3, comes back unchanged.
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
  // Port 0 lets the system pick a free port, so rxAddr has to be read back from the open socket
  // before Send can use it.
  void SetUp() override {
    auto s = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
    ASSERT_TRUE(s.ok());
    rx = std::move(s.value());
    rxAddr = rx.LocalAddr().value();
    auto t = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
    ASSERT_TRUE(t.ok());
    device = std::move(t.value());
    state.console = out.AsConsole();
  }

  void Send(const std::string& payload) {
    ASSERT_FALSE(device.WriteMsg(std::vector<uint8_t>(payload.begin(), payload.end()), {}, rxAddr));
  }

  // A sender's policy: one deadline for the window, the stop flag, the window lines.
  ReplyReadPolicy SenderPolicy() {
    // readTimeout stays unset, so the deadline that a test puts on rx holds for the whole window
    // and is not renewed by each read.
    ReplyReadPolicy p;
    p.stopBeforeRead = &state.hostFound;
    p.windowLines = true;
    p.probeLocalEnd = [] { return Endpoint{IPAddr::V4(127, 0, 0, 1), 0, ""}; };
    return p;
  }

  std::vector<std::pair<Endpoint, Endpoint>> Probes() { return recorder.Probes(); }

  UdpSocket rx;
  Endpoint rxAddr;
  UdpSocket device;
  testing::ProbeRecorder recorder;
  testing::CapturedConsole out;
  SearchState state{SearchSettings{.startProbes = recorder.AsStarter()}};
  ProbeEndCount probeEnds;
};

TEST_F(ReplyReaderTest, SenderWindowReadsUntilItsDeadlineWithItsVerboseLines) {
  state.flags.verbose = true;
  ReplyReader reader(rx, state, probeEnds, SenderPolicy());
  Send(std::string(150, 'c') + "NEWCONFIG");
  Send("short");
  EXPECT_EQ(testing::ReadWindowToItsEnd(reader, std::chrono::steady_clock::now() + 300ms),
            ReplyReader::WindowEnd::kReadFailed);
  const std::string from = device.LocalAddr().value().String();
  const std::string more = "Looking for more responses on:  " + rxAddr.String() + "\n";
  EXPECT_EQ(out.Text(), "Received response from:  " + from + "\n" + more +
                            "Received response from:  " + from + "\n" + more +
                            "Error on received response:  read udp " + rxAddr.String() +
                            ": i/o timeout\n");
  ASSERT_EQ(Probes().size(), 1u) << "the window's probes are handed over when it ends";
  EXPECT_EQ(Probes()[0].second.String(), "127.0.0.1:0");
  EXPECT_EQ(recorder.InterfaceIndices(), std::vector<int>{0}) << "no interface known";
  EXPECT_EQ(state.datagramsSeen, 2);
  EXPECT_TRUE(reader.ProbesEnded());
}

TEST_F(ReplyReaderTest, StopFlagEndsTheWindowBeforeAFurtherRead) {
  ReplyReader reader(rx, state, probeEnds, SenderPolicy());
  Send(std::string(150, 'c') + "NEWCONFIG");
  ASSERT_FALSE(testing::WaitForDatagram(rx, std::chrono::steady_clock::now() + 2s));
  state.hostFound = true;
  // The read under way takes what came; the flag then ends the window before another read.
  EXPECT_EQ(reader.ReadWaiting(std::chrono::steady_clock::now() + 2s, SystemClock()),
            ReplyReader::WindowEnd::kStopped);
  EXPECT_EQ(Probes().size(), 1u) << "the probes judged are handed over";
  EXPECT_EQ(state.datagramsSeen, 1);
  // What comes later is there for a window that may read.
  Send(std::string(150, 'c') + "NEWCONFIG");
  state.hostFound = false;
  EXPECT_EQ(testing::ReadWindowToItsEnd(reader, std::chrono::steady_clock::now() + 300ms),
            ReplyReader::WindowEnd::kReadFailed);
  EXPECT_EQ(Probes().size(), 2u);
  EXPECT_TRUE(reader.ProbesEnded());
}

TEST_F(ReplyReaderTest, TheWindowsEndStopsTheNextBatchNotTheOneTaken) {
  ReplyReader reader(rx, state, probeEnds, SenderPolicy());
  Send(std::string(150, 'c') + "NEWCONFIG");
  ASSERT_FALSE(testing::WaitForDatagram(rx, std::chrono::steady_clock::now() + 2s));
  // Past the end: nothing more is taken from the system, and the window ends as timed out.
  EXPECT_EQ(reader.ReadWaiting(std::chrono::steady_clock::now(), SystemClock()),
            ReplyReader::WindowEnd::kReadFailed);
  EXPECT_TRUE(Probes().empty());
  EXPECT_EQ(state.datagramsSeen, 0);
}

// The listener's policy: a deadline per read, control data of long replies only; no window
// lines.
TEST_F(ReplyReaderTest, ListenerPolicyLooksAtControlDataOfLongRepliesOnly) {
  int controlSeen = 0;
  ReplyReadPolicy p;
  p.controlData = [&](std::span<const uint8_t>) { controlSeen++; };
  p.probeLocalEnd = [] { return Endpoint{}; };
  // Asked only once the reply's control data was looked at, as the listener's comes from it.
  p.replyInterface = [&] { return controlSeen == 1 ? 7 : -1; };
  ReplyReader reader(rx, state, probeEnds, std::move(p));
  Send(std::string(kReplyMinExclusive, 'x'));  // not long enough to be looked at
  Send(std::string(kReplyMinExclusive + 1, 'c') + std::string(kReplyMarker));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::ReadEachWithinToItsEnd(reader, rx, 300ms), ReplyReader::WindowEnd::kReadFailed);
  // Each read waits its own timeout: the window ends one timeout after the last datagram.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_EQ(controlSeen, 1);
  EXPECT_EQ(out.Text(), "") << "no line without -v and -i";
  EXPECT_EQ(recorder.InterfaceIndices(), std::vector<int>{7});
}

}  // namespace
}  // namespace vk
