#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"
#include "common/loop_clock.h"
#include "common/run_flags.h"
#include "discovery/search.h"
#include "platform/udp.h"
#include "probe/sink.h"

namespace vk {

// The control-data room of one read: a datagram's packet information and the socket's drop
// count take well under a third of it.
inline constexpr size_t kReplyControlSize = 256;

// What sets the reader of a sender's per-interface socket apart from the listener's. On both, a
// reply of kReplyMinExclusive bytes or fewer is looked at no further than the verbose
// "Received response from: " line.
struct ReplyReadPolicy {
  // Tested before every read after the first of a ReadWaiting call: once it holds true, the
  // window ends without a further read (a sender, after the search chose a page).
  const bool* stopBeforeRead = nullptr;
  // The sender's verbose lines: "Error on received response: " with the error of the read that
  // ends a window, and "Looking for more responses on: " with the socket's address after every
  // datagram.
  bool windowLines = false;
  // Given the control data of every reply longer than kReplyMinExclusive bytes before the reply
  // is judged (the listener parses it); unset: control data is not looked at (a sender).
  std::function<void(std::span<const uint8_t> oob)> controlData;
  // The probe's target for a current device's reply from the given source; must be set.
  std::function<ProbeTarget(const Endpoint& from)> probeTarget;
};

// Reads the replies that reach one discovery socket: judges each (ClassifyResponse), starts a
// probe for every current device (startProbes, telling sink), reports older devices, and tells
// of the datagrams that the system dropped on the socket; prints on console as flags ask.
class ReplyReader {
 public:
  // Reads socket for a search; socket, startProbes and sink must outlive the reader. Asks the
  // system for the socket's drop count.
  ReplyReader(UdpSocket& socket, ReplyReadPolicy policy, RunFlags flags, const Console& console,
              const ProbeStarter& startProbes, ProbeSink& sink);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Reads and judges the datagrams waiting now, without waiting: the read under way (its owner
  // found a datagram waiting) takes the first; before each further read the stop flag is tested,
  // and once until has passed on clock (absent: no end) no further batch is taken from the
  // system. True when the window has ended: a read failed, the stop flag was found set, or until
  // had passed (TimedOut); false once none is left waiting (the window goes on: its owner calls
  // again when a datagram waits, or TimedOut at the window's end). Every probe judged so far has
  // been handed over when it returns.
  bool ReadWaiting(std::optional<LoopClock::TimePoint> until, const LoopClock& clock);

  // Ends the window at its end, as a read still waiting then ends ("i/o timeout").
  void TimedOut();

  // Ends the window as a read that failed with readError ends it (its owner's wait failed).
  void EndWindow(const Error& readError);

  // Call after the socket's last read: when the system dropped datagrams on the socket, one
  // line (LossLine) on the console's standard error.
  void ReportLoss();

  // The datagrams that reached the socket so far: read, or dropped by the system as far as
  // ReportLoss has counted them.
  int64_t DatagramsSeen() const { return datagramsSeen_; }

 private:
  void HandOver();
  // Takes one datagram into account: the tallies, its verbose line, and a probe or the line of an
  // older device.
  void Judge(const DatagramBatch::Slot& d);
  // True when the policy's stop flag ends the window before the next read.
  bool StopsBeforeRead() const;
  // Judges one datagram read in the window, with the line that the reading goes on.
  void TakeDatagram(const DatagramBatch::Slot& d);

  UdpSocket& socket_;
  ReplyReadPolicy policy_;
  const RunFlags flags_;
  const Console console_;
  const ProbeStarter& startProbes_;
  ProbeSink& sink_;
  DatagramReader reader_;
  std::string localText_;
  // Probes of the replies judged since the last hand-over: handed over together when no reply
  // is left waiting in the socket (before a read would wait), when kProbeHandoverMax are held,
  // and when a window ends, so the network side stays out of the way while a burst is drained.
  std::vector<ProbeTarget> probes_;
  int64_t datagramsSeen_ = 0;
  // The highest drop count that a datagram's control data carried.
  uint32_t dropsSeen_ = 0;
};

// How many datagrams a socket lost: the kernel's count at the last read where it tells one, never
// less than the count seen with the datagrams read.
int64_t LostDatagrams(uint32_t dropsSeen, const Result<int64_t>& dropCount);

// The line that tells of lost datagrams on the socket bound to local, whose receive buffer the
// system granted at granted bytes (absent: unknown); absent when none was lost.
std::optional<std::string> LossLine(int64_t lost, const Endpoint& local,
                                    std::optional<int> granted);

}  // namespace vk
