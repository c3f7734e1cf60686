#include "discovery/discovery_loop.h"

#include <span>
#include <string>
#include <utility>

#include "common/console.h"
#include "discovery/listener.h"
#include "discovery/protocol.h"

namespace vk {
namespace {

std::string LocalText(const UdpSocket& conn) {
  auto local = conn.LocalAddr();
  return local.ok() ? local.value().String() : "<nil>";
}

}  // namespace

// One discovery socket: where it stands, and what its reads need.
struct DiscoveryLoop::Socket {
  enum class Phase { kUnstarted, kReading, kAwaitingProbes, kDone };

  SenderSocket socket;
  Phase phase = Phase::kUnstarted;
  int64_t attempts = 0;  // attempts ended so far (a sender)
  // The end of the read under way: a sender's attempt window, the listener's current read.
  LoopClock::TimePoint deadline{};
  ProbeEndCount probeEnds;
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

// What the probes tell, kept for the page choice at the end of the turn.
class DiscoveryLoop::News final : public ProbeNewsSink {
 public:
  void Tell(const ProbeNews& news) override { told.push_back(news); }
  std::vector<ProbeNews> told;
};

DiscoveryLoop::DiscoveryLoop(std::vector<SenderSocket> sockets, std::optional<UdpSocket> listener,
                             SearchState& state, LoopWait& wait, std::chrono::milliseconds grace)
    : state_(state), wait_(wait), news_(std::make_unique<News>()), choice_(grace) {
  state_.probeNews = news_.get();
  for (SenderSocket& s : sockets) {
    auto sender = std::make_unique<Socket>();
    sender->socket.conn = std::move(s.conn);
    sender->socket.searchAddress = std::move(s.searchAddress);
    sender->socket.target = std::move(s.target);
    senders_.push_back(std::move(sender));
  }
  if (listener) {
    listener_ = std::make_unique<Socket>();
    listener_->socket.conn = std::move(*listener);
  }
}

DiscoveryLoop::~DiscoveryLoop() {
  if (state_.probeNews == news_.get()) state_.probeNews = nullptr;
}

void DiscoveryLoop::Start() {
  if (listener_) StartListener(*listener_);
  for (size_t i = 0; i < senders_.size(); i++) {
    Start(*senders_[i]);
    if (state_.flags.verbose) state_.console.Out("starting socket: " + std::to_string(i) + "\n");
  }
  // The find requests are out: the probes' set-up is done while the replies travel.
  if (state_.engine) state_.engine->Prepare();
  ServeNews();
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
  CloseWhereProbesEnded();
  ServeNews();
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
    sockets.push_back(&s.socket.conn);
    nearer(s.deadline);
  };
  for (const auto& s : senders_) add(*s);
  if (listener_) add(*listener_);
  ProbeEngine* engine = state_.engine;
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
    const bool isListener = &s == listener_.get();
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
  CloseWhereProbesEnded();
  ServeNews();
}

// What the probes told in this turn, in order, then the hold's end; a sender reports only after
// its probes ended, so the page of its device is taken before its report counts. Once every
// sender has reported, a page still held is opened and the search has its outcome.
void DiscoveryLoop::ServeNews() {
  const auto now = wait_.Now();
  std::vector<ProbeNews> told;
  told.swap(news_->told);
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
  if (!state_.hostFound) {
    // Every sender reported while a page was held: no other page can come now.
    if (auto page = choice_.HoldOver(now, true)) Choose(*page);
    if (outcome_) return;
  }
  outcome_ = state_.hostFound ? SearchOutcome(PageOpened{}) : SearchOutcome(NoneFound{});
}

// Sets the flag first: the senders end their reads once it is set, whatever the launch gives.
void DiscoveryLoop::Choose(const std::string& page) {
  state_.hostFound = true;
  if (Status err = state_.settings.openPage(page)) outcome_ = LaunchFailed{std::move(*err)};
}

void DiscoveryLoop::CloseWhereProbesEnded() {
  for (const auto& s : senders_) {
    if (s->phase == Socket::Phase::kAwaitingProbes) AwaitedProbesEnded(*s);
  }
  if (listener_ && listener_->phase == Socket::Phase::kAwaitingProbes &&
      listener_->reader->ProbesEnded()) {
    listener_->phase = Socket::Phase::kDone;
  }
}

// The wait itself failed, as a read's wait may: every read that waited fails with its reason,
// and every probe of the engine ends with it.
void DiscoveryLoop::WaitFailed(const std::vector<Socket*>& reading, const Error& err) {
  for (Socket* s : reading) {
    const Error readError = s->socket.conn.ReadError(err.text);
    if (s == listener_.get()) {
      (void)s->reader->EndWindow(readError);
      EndListener(*s);
      continue;
    }
    SetUpReader(*s);
    (void)s->reader->EndWindow(readError);
    EndAttempt(*s);
  }
  if (state_.engine) state_.engine->WaitFailed(err);
  CloseWhereProbesEnded();
  ServeNews();
}

void DiscoveryLoop::StartListener(Socket& s) {
  UdpSocket& conn = s.socket.conn;
  // A datagram's packet information names the local end of its probe, and the record keeps the
  // last destination any datagram named.
  ReplyReadPolicy policy;
  policy.controlData = [&s, this](std::span<const uint8_t> oob) {
    if (oob.empty()) return;
    if (auto err = ParseControlMessage(oob, s.ctlMsg))
      state_.console.Println("Error Parsing ControlMessage: ", *err);
  };
  policy.probeLocalEnd = [&s] {
    if (!s.hostAddrs) s.hostAddrs = HostAddresses();
    return ProbeLocalAddr(s.ctlMsg, *s.hostAddrs);
  };
  policy.replyInterface = [&s] { return s.ctlMsg.ifIndex; };
  s.reader = std::make_unique<ReplyReader>(conn, state_, s.probeEnds, std::move(policy));

  (void)conn.EnablePacketInfo(IpFamily::kV4);
  if (state_.flags.verbose) state_.console.Out("Listener Addr: " + LocalText(conn) + "\n");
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
  s.phase = s.reader->ProbesEnded() ? Socket::Phase::kDone : Socket::Phase::kAwaitingProbes;
}

void DiscoveryLoop::Start(Socket& s) {
  if (!s.socket.target) {
    state_.console.Out("No discover target for: " + LocalText(s.socket.conn) + "\n");
    Close(s);
    return;
  }
  if (state_.settings.attempts <= 0) {
    SetUpReader(s);
    Finish(s);
    return;
  }
  Send(s);
}

void DiscoveryLoop::SetUpReader(Socket& s) {
  if (s.reader) return;
  (void)s.socket.conn.EnablePacketInfo(FamilyOf(s.socket.searchAddress.addr));
  if (auto local = s.socket.conn.LocalAddr(); local.ok()) {
    s.probeLocalEnd.ip = local.value().ip;
    s.probeLocalEnd.zone = local.value().zone;
  }
  // One deadline per attempt covers all its reads; a sender stops reading once a page is
  // chosen, and never looks at a reply's packet information.
  ReplyReadPolicy policy;
  policy.stopBeforeRead = &state_.hostFound;
  policy.windowLines = true;
  policy.probeLocalEnd = [&s] { return s.probeLocalEnd; };
  policy.replyInterface = [&s] { return s.socket.searchAddress.interfaceIndex; };
  s.reader = std::make_unique<ReplyReader>(s.socket.conn, state_, s.probeEnds, std::move(policy));
}

// One attempt's find request; its read then waits.
void DiscoveryLoop::Send(Socket& s) {
  const auto request =
      std::span(reinterpret_cast<const uint8_t*>(kFindRequest.data()), kFindRequest.size());
  const SearchAddress& searchAddress = s.socket.searchAddress;
  std::vector<uint8_t> oob = MarshalPacketInfo(FamilyOf(searchAddress.addr), searchAddress.addr,
                                               searchAddress.interfaceIndex);
  if (state_.flags.verbose) {
    state_.console.Out("Sending discover via if:" + std::to_string(searchAddress.interfaceIndex) +
                       " - " + searchAddress.addr.String() + "\n");
    state_.console.Out("destination: " + s.socket.target->String() + "\n");
  }
  (void)s.socket.conn.WriteMsg(request, oob, *s.socket.target);
  state_.findRequests++;
  s.deadline = wait_.Now() + state_.settings.attemptReadWindow;
  s.phase = Socket::Phase::kReading;
  // A page already chosen ends the attempt before its first read.
  if (state_.hostFound) {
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
  if (state_.hostFound) {
    state_.console.Out("Host found\n");
    Finish(s);
    return;
  }
  if (state_.flags.verbose) state_.console.Println("Timed out on attempt ", s.attempts + 1);
  s.attempts++;
  if (s.attempts < state_.settings.attempts) {
    Send(s);
  } else {
    Finish(s);
  }
}

// After the socket's last read: its loss line, then its probes' ends.
void DiscoveryLoop::Finish(Socket& s) {
  s.reader->ReportLoss();
  s.phase = Socket::Phase::kAwaitingProbes;
  AwaitedProbesEnded(s);
}

void DiscoveryLoop::AwaitedProbesEnded(Socket& s) {
  if (s.reader->ProbesEnded()) Close(s);
}

// The socket's two exit actions in their fixed order: close the socket, then report (its phase
// counts as the report).
void DiscoveryLoop::Close(Socket& s) {
  (void)s.socket.conn.Close();
  s.phase = Socket::Phase::kDone;
}

}  // namespace vk
