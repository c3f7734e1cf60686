#include "discovery/reply_reader.h"

#include <algorithm>
#include <utility>

#include "discovery/protocol.h"

namespace vk {

ReplyReader::ReplyReader(UdpSocket& socket, ReplyReadPolicy policy, RunFlags flags,
                         const Console& console, const ProbeStarter& startProbes, ProbeSink& sink)
    : socket_(socket),
      policy_(std::move(policy)),
      flags_(flags),
      console_(console),
      startProbes_(startProbes),
      sink_(sink),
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
  startProbes_(probes_, sink_);
  probes_.clear();
}

void ReplyReader::Judge(const DatagramBatch::Slot& d) {
  datagramsSeen_++;
  if (d.drops) dropsSeen_ = std::max(dropsSeen_, *d.drops);
  if (flags_.verbose) console_.Println("Received response from: ", d.from);
  if (d.data.size() <= kReplyMinExclusive) return;
  if (policy_.controlData) policy_.controlData(d.oob);
  switch (ClassifyResponse(d.data)) {
    case ReplyKind::kCurrentDevice:
      probes_.push_back(policy_.probeTarget(d.from));
      if (probes_.size() >= kProbeHandoverMax) HandOver();
      break;
    case ReplyKind::kOlderDevice:
      if (flags_.info || flags_.verbose) {
        console_.Println("Found older device: ", d.from.ip, " - unable to talk to it");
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
  if (policy_.windowLines && flags_.verbose) {
    console_.Println("Looking for more responses on: ", localText_);
  }
}

bool ReplyReader::ReadWaiting(std::optional<LoopClock::TimePoint> until,
                              const LoopClock& clock) {
  for (bool first = true;; first = false) {
    if (!first && StopsBeforeRead()) {
      HandOver();
      return true;
    }
    // The datagrams of a batch already taken are all judged; the window's end stops the next.
    if (until && !reader_.Buffered() && clock.Now() >= *until) {
      TimedOut();
      return true;
    }
    auto read = reader_.TryRead();
    if (!read.ok()) {
      EndWindow(read.error());
      return true;
    }
    if (read.value() == nullptr) {
      HandOver();
      return false;
    }
    TakeDatagram(*read.value());
  }
}

void ReplyReader::TimedOut() {
  EndWindow(socket_.ReadError("i/o timeout"));
}

void ReplyReader::EndWindow(const Error& readError) {
  if (policy_.windowLines && flags_.verbose) {
    console_.Println("Error on received response: ", readError);
  }
  HandOver();
}

void ReplyReader::ReportLoss() {
  const int64_t lost = LostDatagrams(dropsSeen_, socket_.DropCount());
  if (lost <= 0) return;
  datagramsSeen_ += lost;
  auto local = socket_.LocalAddr();
  auto granted = socket_.ReceiveBufferSize();
  auto line = LossLine(lost, local.ok() ? local.value() : Endpoint{},
                       granted.ok() ? std::optional(granted.value()) : std::nullopt);
  if (line) console_.Err(*line + "\n");
}

int64_t LostDatagrams(uint32_t dropsSeen, const Result<int64_t>& dropCount) {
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
