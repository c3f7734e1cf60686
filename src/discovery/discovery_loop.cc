#include "discovery/discovery_loop.h"

#include <span>
#include <string>
#include <utility>

#include "common/console.h"

namespace vk {

DiscoveryLoop::DiscoveryLoop(std::vector<SenderSocket> sockets, std::optional<UdpSocket> listener,
                             SearchSettings settings, RunFlags flags, Console console,
                             ProbeStarter startProbes, ProbeEngine* engine, LoopWait& wait,
                             std::chrono::milliseconds grace, FailureCauses* causes)
    : settings_(std::move(settings)),
      flags_(flags),
      console_(std::move(console)),
      startProbes_(std::move(startProbes)),
      engine_(engine),
      wait_(wait),
      choice_(grace) {
  const SocketTools tools{.flags = flags_,
                          .console = console_,
                          .startProbes = startProbes_,
                          .clock = wait_,
                          .news = flags_.info ? nullptr : &news_,
                          .causes = causes};
  for (SenderSocket& s : sockets) {
    senders_.push_back(std::make_unique<Sender>(std::move(s.conn), std::move(s.searchAddress),
                                                std::move(s.target), settings_.attempts,
                                                settings_.attemptReadWindow, hostFound_, tools));
    sockets_.push_back(senders_.back().get());
  }
  if (listener) {
    listener_ = std::make_unique<Listener>(std::move(*listener), tools);
    sockets_.push_back(listener_.get());
  }
}

DiscoveryLoop::~DiscoveryLoop() = default;

SearchTallies DiscoveryLoop::Tallies() const {
  SearchTallies t;
  for (const auto& s : senders_) t.findRequests += s->FindRequests();
  for (const DiscoverySocket* s : sockets_) t.datagramsSeen += s->DatagramsSeen();
  return t;
}

std::vector<FailedProbe> DiscoveryLoop::FailedProbes() const {
  std::vector<FailedProbe> out;
  for (const DiscoverySocket* s : sockets_) {
    out.insert(out.end(), s->FailedProbes().begin(), s->FailedProbes().end());
  }
  return out;
}

void DiscoveryLoop::Start() {
  if (listener_) {
    listener_->Start();
    ServeProbeNews();
  }
  for (size_t i = 0; i < senders_.size(); i++) {
    senders_[i]->Start();
    if (flags_.verbose) console_.Out("starting socket: " + std::to_string(i) + "\n");
  }
  // The find requests are out: the probes' set-up is done while the replies travel.
  if (engine_) engine_->Prepare();
  ServeProbeNews();
}

SearchOutcome DiscoveryLoop::Run() {
  Start();
  while (!outcome_) Turn();
  return *outcome_;
}

// One wait for whatever comes first: a reply, the end of a read, a probe's socket or timeout,
// or the end of a page's hold; then serves what it found.
void DiscoveryLoop::Turn(std::optional<LoopClock::TimePoint> until) {
  // Probes that ended since the last turn (outside the loop's own wait: a test's) count first;
  // when that ends the search, the turn ends there.
  const bool hadOutcome = outcome_.has_value();
  ServeProbeNews();
  if (!hadOutcome && outcome_) return;
  // One list of watches: the reading sockets' first, then the engine's.
  std::vector<DiscoverySocket*> reading;
  std::optional<LoopClock::TimePoint> nearest;
  auto nearer = [&](std::optional<LoopClock::TimePoint> t) {
    if (t && (!nearest || *t < *nearest)) nearest = t;
  };
  watches_.clear();
  for (DiscoverySocket* s : sockets_) {
    if (!s->Reading()) continue;
    reading.push_back(s);
    watches_.push_back(ReadableWatch(s->Conn()));
    nearer(s->Deadline());
  }
  ProbeEngine* engine = engine_;
  if (engine) {
    engine->Watches(watches_);
    nearer(engine->Deadline());
  }
  nearer(choice_.HoldDeadline());
  nearer(until);
  if (auto err = wait_.Wait(watches_, nearest, events_)) {
    WaitFailed(reading, *err);
    return;
  }
  const auto now = wait_.Now();
  for (size_t i = 0; i < reading.size(); i++) {
    if (now >= reading[i]->Deadline()) {
      reading[i]->ReadTimedOut();
    } else if (events_[i] != 0) {
      reading[i]->ReadReady();
    }
  }
  // The probes move on after the reads, so those just handed over start in this round.
  if (engine) {
    engine->Act(std::span(watches_).subspan(reading.size()),
                std::span(events_).subspan(reading.size()));
  }
  ServeProbeNews();
}

// What the probes told since the last time, in one step: the sockets whose probes have all
// ended close and are done; then what was told, in order, chooses the page, then the hold's end.
// A sender is done only after its probes ended, so the page of its device is taken before its
// end counts. Once every sender is done, a page still held is opened and the search has
// its outcome.
void DiscoveryLoop::ServeProbeNews() {
  for (DiscoverySocket* s : sockets_) s->ServeProbeEnds();
  const auto now = wait_.Now();
  std::vector<ProbeNews> told;
  told.swap(news_);
  for (const ProbeNews& news : told) {
    if (outcome_) return;
    if (auto page = choice_.Take(news, now)) Choose(*page);
  }
  if (outcome_) return;
  if (auto page = choice_.HoldOver(now, false)) Choose(*page);
  if (outcome_) return;
  for (const auto& s : senders_) {
    if (!s->Done()) return;
  }
  if (!hostFound_) {
    // Every sender is done while a page was held: no other page can come now.
    if (auto page = choice_.HoldOver(now, true)) Choose(*page);
    if (outcome_) return;
  }
  outcome_ = hostFound_ ? SearchOutcome(PageOpened{}) : SearchOutcome(NoneFound{FailedProbes()});
}

// Sets the flag first: the senders end their reads once it is set, whatever the launch gives.
void DiscoveryLoop::Choose(const std::string& page) {
  hostFound_ = true;
  if (Status err = settings_.openPage(page)) outcome_ = LaunchFailed{std::move(*err)};
}

// The wait itself failed, as a read's wait may: every read that waited fails with its reason,
// and every probe of the engine ends with it.
void DiscoveryLoop::WaitFailed(const std::vector<DiscoverySocket*>& reading, const Error& err) {
  for (DiscoverySocket* s : reading) s->ReadFailed(err);
  if (engine_) engine_->WaitFailed(err);
  ServeProbeNews();
}

}  // namespace vk
