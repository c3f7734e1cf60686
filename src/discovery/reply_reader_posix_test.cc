// The loss line against the kernel's own count: a socket with the smallest receive buffer takes
// a burst before its reader starts, so most of the burst is dropped for certain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/reply_reader.h"
#include "testing/captured_console.h"
#include "testing/reply_window.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// What one run of a reader over a burst sent before it starts gave.
struct BurstOutcome {
  int64_t listed = 0;    // older-device lines
  std::string errLines;  // what the reader wrote for standard error
  int64_t kernelDrops = -1;
  Endpoint local;
  int granted = 0;
  // The search's tally of datagrams that reached the socket, read or dropped: what decides
  // whether the firewall line follows a search that found nothing.
  int64_t seen = 0;
};

BurstOutcome ReadBurst(int receiveBuffer, int burst) {
  BurstOutcome o;
  UdpSocket::Options options;
  options.receiveBuffer = receiveBuffer;
  auto rx = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), options);
  auto tx = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
  EXPECT_TRUE(rx.ok() && tx.ok());
  if (!rx.ok() || !tx.ok()) return o;
  UdpSocket& s = rx.value();
  o.local = s.LocalAddr().value();
  o.granted = s.ReceiveBufferSize().value();
  // Only older devices come: no probe is ever started.
  const ProbeStarter noProbe = [](auto, auto&) { ADD_FAILURE(); };
  struct NoSink final : ProbeSink {
    void Started(const ProbeTarget&) override { ADD_FAILURE(); }
    void Ended(const ProbeTarget&, const ProbeOutcome&) override { ADD_FAILURE(); }
  } sink;
  testing::CapturedConsole out;
  ReplyReadPolicy policy;
  policy.probeTarget = [](const Endpoint& from) { return ProbeTarget{from, {}}; };
  ReplyReader reader(s, std::move(policy), RunFlags{.info = true}, out.AsConsole(), noProbe, sink);
  const std::vector<uint8_t> older(200, 'o');
  for (int i = 0; i < burst; i++) EXPECT_FALSE(tx.value().WriteMsg(older, {}, o.local));
  // Loopback delivers every datagram before the send returns; the margin is for a loaded machine.
  testing::ReadEachWithinToItsEnd(reader, s, 500ms);
  reader.ReportLoss();
  o.errLines = out.ErrText();
  for (const std::string& w : out.Writes()) {
    if (w == "Found older device:  127.0.0.1  - unable to talk to it\n") o.listed++;
  }
  o.kernelDrops = s.DropCount().value();
  o.seen = reader.DatagramsSeen();
  (void)s.Close();
  (void)tx.value().Close();
  return o;
}

TEST(ReplyReaderLossTest, ABurstBeyondTheBufferIsReportedWithTheKernelsCount) {
  const int burst = 200;
  BurstOutcome o = ReadBurst(1, burst);  // the system's smallest buffer
  ASSERT_GT(o.kernelDrops, 0) << "the burst did not overflow a buffer of " << o.granted;
  EXPECT_EQ(o.listed + o.kernelDrops, burst);
  EXPECT_EQ(o.errLines, *LossLine(o.kernelDrops, o.local, o.granted) + "\n");
  EXPECT_EQ(o.seen, burst) << "a dropped datagram reached the socket: no firewall stopped it";
}

TEST(ReplyReaderLossTest, NoLossNoLine) {
  BurstOutcome o = ReadBurst(1 << 20, 20);
  EXPECT_EQ(o.kernelDrops, 0);
  EXPECT_EQ(o.listed, 20);
  EXPECT_EQ(o.errLines, "");
  EXPECT_EQ(o.seen, 20);
}

}  // namespace
}  // namespace vk
