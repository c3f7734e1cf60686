#include "discovery/discovery_loop.h"

#include <span>
#include <string>
#include <utility>

#include "common/console.h"
#include "discovery/listener.h"
#include "discovery/protocol.h"
#include "probe/base_address.h"
#include "probe/report.h"

namespace vk {
namespace {

std::string LocalText(const UdpSocket& conn) {
  auto local = conn.LocalAddr();
  return local.ok() ? local.value().String() : "<nil>";
}

}  // namespace

// One discovery socket: where it stands, what its reads need, and the news of its probes.
struct DiscoveryLoop::Socket final : ProbeSink {
  enum class Phase { kUnstarted, kReading, kAwaitingProbes, kDone };

  explicit Socket(DiscoveryLoop& owner) : loop(owner) {}

  // Counts the probe and, without -i, tells the page choice of it.
  void Started(const ProbeTarget& probe) override {
    probesStarted++;
    if (!loop.flags_.info) loop.news_.push_back(ProbeNews{.page = DevicePage(probe)});
  }
  // Counts the end, keeps a failure, and without -i tells the page choice of it.
  void Ended(const ProbeTarget& probe, const ProbeOutcome& outcome) override {
    probesEnded++;
    if (!outcome.ok()) {
      failed.push_back(FailedProbe{
          .device = probe.addr,
          .searchAddress = isListener ? std::nullopt : std::optional(searchAddress),
          .interfaceIndex = isListener ? probe.interfaceIndex : searchAddress.interfaceIndex,
          .outcome = outcome});
    }
    if (!loop.flags_.info) {
      loop.news_.push_back(
          ProbeNews{.page = DevicePage(probe), .ended = true, .answered = outcome.ok()});
    }
  }

  bool ProbesEnded() const { return probesEnded >= probesStarted; }

  static std::string DevicePage(const ProbeTarget& probe) {
    return PageAddress(BaseAddress(probe.addr));
  }

  DiscoveryLoop& loop;
  bool isListener = false;
  UdpSocket conn;
  SearchAddress searchAddress;     // a sender's
  std::optional<Endpoint> target;  // a sender's
  Phase phase = Phase::kUnstarted;
  int64_t attempts = 0;  // attempts ended so far (a sender)
  // The end of the read under way: a sender's attempt window, the listener's current read.
  LoopClock::TimePoint deadline{};
  int64_t probesStarted = 0;
  int64_t probesEnded = 0;
  std::vector<FailedProbe> failed;  // its probes that ended without an answer
  // A sender's is set up at the socket's first read, not before its first send: a search's last
  // find request then waits for no other socket's set-up, and a socket that gets no reply needs
  // little.
  std::unique_ptr<ReplyReader> reader;
  // A sender's probe's local end: the socket's IP and zone, port 0 (22092 is the socket's own).
  Endpoint probeLocalEnd;
  // The listener's: the packet information of the last datagram that carried one, and this
  // host's addresses, listed when its first probe needs them (the listener of most searches
  // gets no datagram at all).
  ControlMessage ctlMsg;
  std::optional<std::vector<IPAddr>> hostAddrs;
};

DiscoveryLoop::DiscoveryLoop(std::vector<SenderSocket> sockets, std::optional<UdpSocket> listener,
                             SearchSettings settings, RunFlags flags, Console console,
                             ProbeStarter startProbes, ProbeEngine* engine, LoopWait& wait,
                             std::chrono::milliseconds grace)
    : settings_(std::move(settings)),
      flags_(flags),
      console_(std::move(console)),
      startProbes_(std::move(startProbes)),
      engine_(engine),
      wait_(wait),
      choice_(grace) {
  for (SenderSocket& s : sockets) {
    auto sender = std::make_unique<Socket>(*this);
    sender->conn = std::move(s.conn);
    sender->searchAddress = std::move(s.searchAddress);
    sender->target = std::move(s.target);
    senders_.push_back(std::move(sender));
  }
  if (listener) {
    listener_ = std::make_unique<Socket>(*this);
    listener_->isListener = true;
    listener_->conn = std::move(*listener);
  }
}

DiscoveryLoop::~DiscoveryLoop() = default;

SearchTallies DiscoveryLoop::Tallies() const {
  SearchTallies t{.findRequests = findRequests_};
  for (const auto& s : senders_) {
    if (s->reader) t.datagramsSeen += s->reader->DatagramsSeen();
  }
  if (listener_ && listener_->reader) t.datagramsSeen += listener_->reader->DatagramsSeen();
  return t;
}

std::vector<FailedProbe> DiscoveryLoop::FailedProbes() const {
  std::vector<FailedProbe> out;
  for (const auto& s : senders_) out.insert(out.end(), s->failed.begin(), s->failed.end());
  if (listener_) out.insert(out.end(), listener_->failed.begin(), listener_->failed.end());
  return out;
}

void DiscoveryLoop::Start() {
  if (listener_) {
    StartListener(*listener_);
    ServeProbeNews();
  }
  for (size_t i = 0; i < senders_.size(); i++) {
    Start(*senders_[i]);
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

bool DiscoveryLoop::Ended() const {
  for (const auto& s : senders_) {
    if (s->phase != Socket::Phase::kDone) return false;
  }
  return !listener_ || listener_->phase == Socket::Phase::kDone;
}

// One wait for whatever comes first: a reply, the end of a read, a probe's socket or timeout,
// or the end of a page's hold; then serves what it found.
void DiscoveryLoop::Turn(std::optional<LoopClock::TimePoint> until) {
  // Probes that ended since the last turn (outside the loop's own wait: a test's) count first;
  // when that ends the search, the turn ends there.
  const bool hadOutcome = outcome_.has_value();
  ServeProbeNews();
  if (!hadOutcome && outcome_) return;
  std::vector<Socket*> reading;
  std::vector<const UdpSocket*> sockets;
  std::optional<LoopClock::TimePoint> nearest;
  auto nearer = [&](std::optional<LoopClock::TimePoint> t) {
    if (t && (!nearest || *t < *nearest)) nearest = t;
  };
  auto add = [&](Socket& s) {
    if (s.phase != Socket::Phase::kReading) return;
    reading.push_back(&s);
    sockets.push_back(&s.conn);
    nearer(s.deadline);
  };
  for (const auto& s : senders_) add(*s);
  if (listener_) add(*listener_);
  ProbeEngine* engine = engine_;
  watches_.clear();
  if (engine) {
    engine->Watches(watches_);
    nearer(engine->Deadline());
  }
  nearer(choice_.HoldDeadline());
  nearer(until);
  if (auto err = wait_.Wait(sockets, watches_, nearest, ready_, watchEvents_)) {
    WaitFailed(reading, *err);
    return;
  }
  const auto now = wait_.Now();
  for (size_t i = 0; i < reading.size(); i++) {
    Socket& s = *reading[i];
    const bool isListener = s.isListener;
    if (now >= s.deadline) {
      // The read waiting ends with its deadline, whatever came at the last moment.
      if (isListener) {
        (void)s.reader->TimedOut();
        EndListener(s);
      } else {
        SetUpReader(s);
        (void)s.reader->TimedOut();
        EndAttempt(s);
      }
      continue;
    }
    if (!ready_[i]) continue;
    // A read that was waiting goes on: the stop flag is tested before further reads only.
    if (isListener) {
      ReadListener(s);
    } else {
      Read(s);
    }
  }
  // The probes move on after the reads, so those just handed over start in this round.
  if (engine) engine->Act(watches_, watchEvents_);
  ServeProbeNews();
}

// What the probes told since the last time, in one step: the sockets whose probes have all
// ended close and report; then what was told, in order, chooses the page, then the hold's end. A
// sender reports only after its probes ended, so the page of its device is taken before its
// report counts. Once every sender has reported, a page still held is opened and the search has
// its outcome.
void DiscoveryLoop::ServeProbeNews() {
  for (const auto& s : senders_) {
    if (s->phase == Socket::Phase::kAwaitingProbes && s->ProbesEnded()) Close(*s);
  }
  if (listener_ && listener_->phase == Socket::Phase::kAwaitingProbes &&
      listener_->ProbesEnded()) {
    listener_->phase = Socket::Phase::kDone;
  }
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
    if (s->phase != Socket::Phase::kDone) return;
  }
  if (!hostFound_) {
    // Every sender reported while a page was held: no other page can come now.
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
void DiscoveryLoop::WaitFailed(const std::vector<Socket*>& reading, const Error& err) {
  for (Socket* s : reading) {
    const Error readError = s->conn.ReadError(err.text);
    if (s->isListener) {
      (void)s->reader->EndWindow(readError);
      EndListener(*s);
      continue;
    }
    SetUpReader(*s);
    (void)s->reader->EndWindow(readError);
    EndAttempt(*s);
  }
  if (engine_) engine_->WaitFailed(err);
  ServeProbeNews();
}

void DiscoveryLoop::StartListener(Socket& s) {
  UdpSocket& conn = s.conn;
  // A datagram's packet information names the local end of its probe, and the record keeps the
  // last destination any datagram named.
  ReplyReadPolicy policy;
  policy.controlData = [&s, this](std::span<const uint8_t> oob) {
    if (oob.empty()) return;
    if (auto err = ParseControlMessage(oob, s.ctlMsg))
      console_.Println("Error Parsing ControlMessage: ", *err);
  };
  policy.probeTarget = [&s](const Endpoint& from) {
    if (!s.hostAddrs) s.hostAddrs = HostAddresses();
    return ProbeTarget{from, ProbeLocalAddr(s.ctlMsg, *s.hostAddrs), s.ctlMsg.ifIndex};
  };
  s.reader =
      std::make_unique<ReplyReader>(conn, std::move(policy), flags_, console_, startProbes_, s);

  (void)conn.EnablePacketInfo(IpFamily::kV4);
  if (flags_.verbose) console_.Out("Listener Addr: " + LocalText(conn) + "\n");
  s.phase = Socket::Phase::kReading;
  ReadListener(s);
}

// Reads what waits; each read that then waits has a second of its own.
void DiscoveryLoop::ReadListener(Socket& s) {
  if (s.reader->ReadWaiting(std::nullopt, wait_)) {
    EndListener(s);
    return;
  }
  s.deadline = wait_.Now() + kListenerReadTimeout;
}

// After the listener's last read: its loss line, then its probes' ends.
void DiscoveryLoop::EndListener(Socket& s) {
  s.reader->ReportLoss();
  s.phase = s.ProbesEnded() ? Socket::Phase::kDone : Socket::Phase::kAwaitingProbes;
}

void DiscoveryLoop::Start(Socket& s) {
  if (!s.target) {
    console_.Out("No discover target for: " + LocalText(s.conn) + "\n");
    Close(s);
    return;
  }
  if (settings_.attempts <= 0) {
    SetUpReader(s);
    Finish(s);
    return;
  }
  Send(s);
}

void DiscoveryLoop::SetUpReader(Socket& s) {
  if (s.reader) return;
  (void)s.conn.EnablePacketInfo(FamilyOf(s.searchAddress.addr));
  if (auto local = s.conn.LocalAddr(); local.ok()) {
    s.probeLocalEnd.ip = local.value().ip;
    s.probeLocalEnd.zone = local.value().zone;
  }
  // One deadline per attempt covers all its reads; a sender stops reading once a page is
  // chosen, and never looks at a reply's packet information.
  ReplyReadPolicy policy;
  policy.stopBeforeRead = &hostFound_;
  policy.windowLines = true;
  policy.probeTarget = [&s](const Endpoint& from) {
    return ProbeTarget{from, s.probeLocalEnd, s.searchAddress.interfaceIndex};
  };
  s.reader =
      std::make_unique<ReplyReader>(s.conn, std::move(policy), flags_, console_, startProbes_, s);
}

// One attempt's find request; its read then waits.
void DiscoveryLoop::Send(Socket& s) {
  const auto request =
      std::span(reinterpret_cast<const uint8_t*>(kFindRequest.data()), kFindRequest.size());
  const SearchAddress& searchAddress = s.searchAddress;
  std::vector<uint8_t> oob = MarshalPacketInfo(FamilyOf(searchAddress.addr), searchAddress.addr,
                                               searchAddress.interfaceIndex);
  if (flags_.verbose) {
    console_.Out("Sending discover via if:" + std::to_string(searchAddress.interfaceIndex) +
                 " - " + searchAddress.addr.String() + "\n");
    console_.Out("destination: " + s.target->String() + "\n");
  }
  (void)s.conn.WriteMsg(request, oob, *s.target);
  findRequests_++;
  s.deadline = wait_.Now() + settings_.attemptReadWindow;
  s.phase = Socket::Phase::kReading;
  // A page already chosen ends the attempt before its first read.
  if (hostFound_) {
    SetUpReader(s);
    EndAttempt(s);
  }
}

// Reads what waits on the socket until the attempt's deadline; at the end of its window, the
// next attempt or the end.
void DiscoveryLoop::Read(Socket& s) {
  SetUpReader(s);
  if (!s.reader->ReadWaiting(s.deadline, wait_)) return;
  EndAttempt(s);
}

void DiscoveryLoop::EndAttempt(Socket& s) {
  if (hostFound_) {
    console_.Out("Host found\n");
    Finish(s);
    return;
  }
  if (flags_.verbose) console_.Println("Timed out on attempt ", s.attempts + 1);
  s.attempts++;
  if (s.attempts < settings_.attempts) {
    Send(s);
  } else {
    Finish(s);
  }
}

// After the socket's last read: its loss line, then its probes' ends.
void DiscoveryLoop::Finish(Socket& s) {
  s.reader->ReportLoss();
  s.phase = Socket::Phase::kAwaitingProbes;
  if (s.ProbesEnded()) Close(s);
}

// The socket's two exit actions in their fixed order: close the socket, then report (its phase
// counts as the report).
void DiscoveryLoop::Close(Socket& s) {
  (void)s.conn.Close();
  s.phase = Socket::Phase::kDone;
}

}  // namespace vk
