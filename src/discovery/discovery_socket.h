#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/error.h"
#include "common/loop_clock.h"
#include "common/run_flags.h"
#include "discovery/failure_causes.h"
#include "discovery/page_choice.h"
#include "discovery/reply_reader.h"
#include "discovery/search.h"
#include "platform/udp.h"
#include "probe/sink.h"

namespace vk {

// What the discovery sockets of one loop are handed by it: the run's flags and console, the
// probe starter, the loop's clock, where their probes' news goes for the page choice (null with
// -i: no page is offered then), and what tells the cause of a failed probe for its -i line (null:
// none is told). Everything referred to outlives the loop's sockets.
struct SocketTools {
  RunFlags flags;
  const Console& console;
  const ProbeStarter& startProbes;
  const LoopClock& clock;
  std::vector<ProbeNews>* news = nullptr;
  FailureCauses* causes = nullptr;
};

// One discovery socket of a search, as its loop serves it: a sender or the listener. It reads
// its socket while Reading, until its read's Deadline on the loop's clock; it is the sink of the
// probes its replies start, counts them, keeps those that failed, and hands their news on.
class DiscoverySocket : public ProbeSink {
 public:
  DiscoverySocket(UdpSocket socket, SocketTools given) : conn(std::move(socket)), tools(given) {}
  virtual ~DiscoverySocket() = default;
  DiscoverySocket(const DiscoverySocket&) = delete;
  DiscoverySocket& operator=(const DiscoverySocket&) = delete;

  // Its first step, once: a sender's first send, the listener's first read.
  virtual void Start() = 0;
  // A datagram waits on the read under way.
  virtual void ReadReady() = 0;
  // The read under way has reached its deadline, whatever came at the last moment.
  virtual void ReadTimedOut() = 0;
  // The loop's wait failed with waitError while the read was under way.
  virtual void ReadFailed(const Error& waitError) = 0;

  // Once its reads are over and every probe it started has ended: closes (a sender) and is done.
  void ServeProbeEnds();

  void Started(const ProbeTarget& probe) override;
  void Ended(const ProbeTarget& probe, const ProbeOutcome& outcome) override;
  std::string InfoCause(const ProbeTarget& probe, const ProbeOutcome& outcome) override;

  // True while a read is under way; Deadline is its end then.
  bool Reading() const { return phase == Phase::kReading; }
  LoopClock::TimePoint Deadline() const { return deadline; }
  // True once it has ended with all its probes.
  bool Done() const { return phase == Phase::kDone; }
  const UdpSocket& Conn() const { return conn; }

  // Its probes that ended without an answer, in the order they ended.
  const std::vector<FailedProbe>& FailedProbes() const { return failed_; }
  // The datagrams that reached it (ReplyReader::DatagramsSeen); 0 before its first read.
  int64_t DatagramsSeen() const { return reader ? reader->DatagramsSeen() : 0; }

 protected:
  enum class Phase { kUnstarted, kReading, kAwaitingProbes, kDone };

  // The record of its probe of probe that failed with outcome.
  virtual FailedProbe Failure(const ProbeTarget& probe, const ProbeOutcome& outcome) const = 0;
  // Its exit once its probes have ended: a sender closes its socket first.
  virtual void Close() { phase = Phase::kDone; }

  // After the last read: its loss line, then its probes' ends.
  void FinishReads();
  // The local text of the socket, "<nil>" when the system gives none.
  std::string LocalText() const;

  UdpSocket conn;
  const SocketTools tools;
  Phase phase = Phase::kUnstarted;
  LoopClock::TimePoint deadline{};
  std::unique_ptr<ReplyReader> reader;

 private:
  bool ProbesEnded() const { return probesEnded_ >= probesStarted_; }

  int64_t probesStarted_ = 0;
  int64_t probesEnded_ = 0;
  std::vector<FailedProbe> failed_;
};

}  // namespace vk
