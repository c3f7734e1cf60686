#include "discovery/reply_reader.h"

#include <algorithm>
#include <utility>

#include "discovery/protocol.h"

namespace vk {

ReplyReader::ReplyReader(UdpSocket& socket, SearchState& state, ProbeEndCount& probeEnds,
                         ReplyReadPolicy policy)
    : socket_(socket),
      state_(state),
      probeEnds_(probeEnds),
      policy_(std::move(policy)),
      reader_(socket, kReplyReadBatch, kReceiveBufferSize, kReplyControlSize) {
  // Refused where the system keeps no count (Windows): then nothing is ever reported.
  (void)socket_.EnableDropCount();
  if (policy_.windowLines) {
    auto local = socket_.LocalAddr();
    localText_ = local.ok() ? local.value().String() : "<nil>";
  }
  probes_.reserve(kProbeHandoverMax);
}

void ReplyReader::HandOver() {
  if (probes_.empty()) return;
  state_.settings.startProbes(probes_, state_, probeEnds_);
  // startProbes was given a view of probes_ itself, so a starter must copy whatever it needs after
  // it returns. Clearing keeps the reserved room for the next batch.
  probes_.clear();
}

void ReplyReader::Judge(const DatagramBatch::Slot& d) {
  state_.datagramsSeen++;
  if (d.drops) dropsSeen_ = std::max(dropsSeen_, *d.drops);
  if (state_.flags.verbose) state_.console.Println("Received response from: ", d.from);
  if (d.data.size() <= kReplyMinExclusive) return;
  if (policy_.controlData) policy_.controlData(d.oob);
  switch (ClassifyResponse(d.data)) {
    case ReplyKind::kCurrentDevice:
      probes_.push_back(
          {d.from, policy_.probeLocalEnd(), policy_.replyInterface ? policy_.replyInterface() : 0});
      launches_++;
      if (probes_.size() >= kProbeHandoverMax) HandOver();
      break;
    case ReplyKind::kOlderDevice:
      if (state_.flags.info || state_.flags.verbose) {
        state_.console.Println("Found older device: ", d.from.ip, " - unable to talk to it");
      }
      break;
    case ReplyKind::kIgnored:
      break;
  }
}

bool ReplyReader::StopsBeforeRead() const {
  return policy_.stopBeforeRead != nullptr && *policy_.stopBeforeRead;
}

void ReplyReader::TakeDatagram(const DatagramBatch::Slot& d) {
  Judge(d);
  if (policy_.windowLines && state_.flags.verbose) {
    state_.console.Println("Looking for more responses on: ", localText_);
  }
}

std::optional<ReplyReader::WindowEnd> ReplyReader::ReadWaiting(
    std::optional<LoopClock::TimePoint> until, const LoopClock& clock) {
  for (bool first = true;; first = false) {
    if (!first && StopsBeforeRead()) {
      HandOver();
      return WindowEnd::kStopped;
    }
    // The datagrams of a batch already taken are all judged; the window's end stops the next.
    if (until && !reader_.Buffered() && clock.Now() >= *until) {
      return TimedOut();
    }
    auto read = reader_.TryRead();
    if (!read.ok()) return EndWindow(read.error());
    if (read.value() == nullptr) {
      HandOver();
      return std::nullopt;
    }
    TakeDatagram(*read.value());
  }
}

ReplyReader::WindowEnd ReplyReader::TimedOut() {
  return EndWindow(socket_.ReadError("i/o timeout"));
}

ReplyReader::WindowEnd ReplyReader::EndWindow(const Error& readError) {
  if (policy_.windowLines && state_.flags.verbose) {
    state_.console.Println("Error on received response: ", readError);
  }
  HandOver();
  return WindowEnd::kReadFailed;
}

void ReplyReader::ReportLoss() {
  const int64_t lost = LostDatagrams(dropsSeen_, socket_.DropCount());
  if (lost <= 0) return;
  state_.datagramsSeen += lost;
  auto local = socket_.LocalAddr();
  auto granted = socket_.ReceiveBufferSize();
  auto line = LossLine(lost, local.ok() ? local.value() : Endpoint{},
                       granted.ok() ? std::optional(granted.value()) : std::nullopt);
  if (line) state_.console.Err(*line + "\n");
}

bool ReplyReader::ProbesEnded() const {
  return probeEnds_.Ended() >= launches_;
}

int64_t LostDatagrams(uint32_t dropsSeen, const Result<int64_t>& dropCount) {
  // Widened so that both arguments of std::max have the same type.
  const int64_t seen = dropsSeen;
  return dropCount.ok() ? std::max(seen, dropCount.value()) : seen;
}

std::optional<std::string> LossLine(int64_t lost, const Endpoint& local,
                                    std::optional<int> granted) {
  if (lost <= 0) return std::nullopt;
  std::string line = "vkfind: " + std::to_string(lost) + (lost == 1 ? " datagram" : " datagrams") +
                     " to " + local.String() + (lost == 1 ? " was" : " were") +
                     " dropped: its receive buffer";
  if (granted) line += " of " + std::to_string(*granted) + " bytes";
  line += " was full, so devices may be missing; raise net.core.rmem_max (see vkfind(1))";
  return line;
}

}  // namespace vk
