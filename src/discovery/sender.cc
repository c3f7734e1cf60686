#include "discovery/sender.h"

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/console.h"
#include "discovery/protocol.h"
#include "discovery/reply_reader.h"

namespace vk {
namespace {

std::string LocalText(const UdpSocket& conn) {
  auto local = conn.LocalAddr();
  return local.ok() ? local.value().String() : "<nil>";
}

// One socket's sender: where it stands, and what its reads need.
struct Sender {
  enum class Phase { kUnreleased, kReading, kAwaitingProbes, kDone };

  SenderSocket socket;
  Phase phase = Phase::kUnreleased;
  int64_t attempts = 0;  // attempts ended so far
  // The end of the current attempt's read window.
  std::chrono::steady_clock::time_point deadline{};
  Chan<bool> launchFinishedCh;
  // Set up at the socket's first read, not before its first send: a search's last find request
  // then waits for no other socket's set-up, and a socket that gets no reply needs little.
  std::unique_ptr<ReplyReader> reader;
  // A probe's local end: the socket's IP and zone, port 0 (22092 is the socket's own).
  Endpoint rxIntfAddr;
};

// The senders of one search and the one task that runs them all.
class Senders {
 public:
  Senders(std::vector<SenderSocket> sockets, SearchState& state, SocketWait& wait,
          Chan<bool>& done)
      : state_(state), wait_(wait), done_(done) {
    for (SenderSocket& s : sockets) {
      auto sender = std::make_unique<Sender>();
      sender->socket = std::move(s);
      senders_.push_back(std::move(sender));
    }
  }

  void Run() {
    if (!senders_.empty()) TakeStartsAsTheyCome();
    for (;;) {
      TakeStartSignals();
      if (released_ == senders_.size() && Ended()) return;
      WaitOnce();
    }
  }

 private:
  // Start signals are taken as they come, as by a task waiting for each: the coordinator never
  // waits for this task to wake, and the wait wakes for them. Signals that came before are taken
  // here.
  void TakeStartsAsTheyCome() {
    state_.searchStart->SetTaker([this](int64_t&) {
      if (signalsTaken_.load() >= senders_.size()) return false;
      signalsTaken_++;
      wait_.Wake();
      return true;
    });
    while (signalsTaken_.load() < senders_.size() && state_.searchStart->TryReceive()) {
      signalsTaken_++;
    }
  }

  // Starts a sender for each start signal taken, in the sockets' order.
  void TakeStartSignals() {
    while (released_ < signalsTaken_.load()) {
      Sender& s = *senders_[released_++];
      // Once every socket is released, no signal is left to take.
      if (released_ == senders_.size()) state_.searchStart->SetTaker(nullptr);
      Start(s);
    }
  }

  bool Ended() const {
    for (const auto& s : senders_) {
      if (s->phase != Sender::Phase::kDone) return false;
    }
    return true;
  }

  // One wait for whatever comes first: a reply, the end of a read window, a start signal or the
  // end of a probe; then serves what it found.
  void WaitOnce() {
    std::vector<Sender*> reading;
    std::vector<const UdpSocket*> sockets;
    std::optional<std::chrono::steady_clock::time_point> nearest;
    for (const auto& s : senders_) {
      if (s->phase != Sender::Phase::kReading) continue;
      reading.push_back(s.get());
      sockets.push_back(&s->socket.conn);
      if (!nearest || s->deadline < *nearest) nearest = s->deadline;
    }
    if (auto err = wait_.Wait(sockets, nearest, ready_)) {
      WaitFailed(reading, *err);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < reading.size(); i++) {
      // A read that was waiting goes on: the stop flag is tested before new reads only.
      if (ready_[i] || now >= reading[i]->deadline) Read(*reading[i], true);
    }
    for (const auto& s : senders_) {
      if (s->phase == Sender::Phase::kAwaitingProbes) AwaitedProbesEnded(*s);
    }
  }

  // The wait itself failed, as a read's wait may: every read that waited fails with its reason,
  // and without a read the sockets waiting for their probes wait for them in turn (the start
  // signals, when none waits for probes either).
  void WaitFailed(const std::vector<Sender*>& reading, const Error& err) {
    for (Sender* s : reading) {
      SetUpReader(*s);
      (void)s->reader->EndWindow(s->socket.conn.ReadError(err.text));
      EndAttempt(*s);
    }
    if (!reading.empty()) return;
    bool awaited = false;
    for (const auto& s : senders_) {
      if (s->phase != Sender::Phase::kAwaitingProbes) continue;
      s->reader->AwaitProbes();
      AwaitedProbesEnded(*s);
      awaited = true;
    }
    if (!awaited && released_ == signalsTaken_.load() && released_ < senders_.size()) {
      state_.searchStart->SetTaker(nullptr);
      (void)state_.searchStart->Receive();
      signalsTaken_++;
      TakeStartsAsTheyCome();
    }
  }

  void Start(Sender& s) {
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

  void SetUpReader(Sender& s) {
    if (s.reader) return;
    (void)s.socket.conn.EnablePacketInfo(s.socket.intfaddr.addr.Is4Form());
    if (auto local = s.socket.conn.LocalAddr(); local.ok()) {
      s.rxIntfAddr.ip = local.value().ip;
      s.rxIntfAddr.zone = local.value().zone;
    }
    // One deadline per attempt covers all its reads; a sender stops reading once a page is
    // chosen, and never looks at a reply's packet information.
    ReplyReadPolicy policy;
    policy.stopBeforeRead = &state_.hostFound;
    policy.windowLines = true;
    policy.probeLocalEnd = [&s] { return s.rxIntfAddr; };
    s.reader =
        std::make_unique<ReplyReader>(s.socket.conn, state_, s.launchFinishedCh, std::move(policy));
  }

  // One attempt's find request; its read then waits.
  void Send(Sender& s) {
    const auto request =
        std::span(reinterpret_cast<const uint8_t*>(kFindRequest.data()), kFindRequest.size());
    const InterfaceAddr& intfaddr = s.socket.intfaddr;
    std::vector<uint8_t> oob =
        MarshalPacketInfo(intfaddr.addr.Is4Form(), intfaddr.addr, intfaddr.interfaceIndex);
    if (state_.verbose) {
      state_.console.Out("Sending discover via if:" + std::to_string(intfaddr.interfaceIndex) +
                         " - " + intfaddr.addr.String() + "\n");
      state_.console.Out("destination: " + s.socket.target->String() + "\n");
    }
    (void)s.socket.conn.WriteMsg(request, oob, *s.socket.target);
    state_.findRequests.fetch_add(1, std::memory_order_relaxed);
    s.deadline = std::chrono::steady_clock::now() + state_.settings.attemptReadWindow;
    (void)s.socket.conn.SetReadDeadline(s.deadline);
    s.phase = Sender::Phase::kReading;
    // A page already chosen ends the attempt before its first read.
    if (state_.hostFound.load()) Read(s, false);
  }

  // Reads what waits on the socket; at the end of its window, the next attempt or the end.
  void Read(Sender& s, bool resumed) {
    SetUpReader(s);
    if (!s.reader->ReadWaiting(resumed)) return;
    EndAttempt(s);
  }

  void EndAttempt(Sender& s) {
    if (state_.hostFound.load()) {
      state_.console.Out("Host found\n");
      Finish(s);
      return;
    }
    if (state_.verbose) state_.console.Println("Timed out on attempt ", s.attempts + 1);
    s.attempts++;
    if (s.attempts < state_.settings.attempts) {
      Send(s);
    } else {
      Finish(s);
    }
  }

  // After the socket's last read: its loss line, then its probes' ends.
  void Finish(Sender& s) {
    s.reader->ReportLoss();
    s.phase = Sender::Phase::kAwaitingProbes;
    // The ends of its probes wake the wait from now on; those before are taken below.
    s.launchFinishedCh.SetTaker([this](bool&) {
      wait_.Wake();
      return false;
    });
    AwaitedProbesEnded(s);
  }

  void AwaitedProbesEnded(Sender& s) {
    if (!s.reader->ProbesEnded()) return;
    s.launchFinishedCh.SetTaker(nullptr);
    Close(s);
  }

  // The socket's two exit actions in their fixed order: close the socket, then report.
  void Close(Sender& s) {
    (void)s.socket.conn.Close();
    s.phase = Sender::Phase::kDone;
    done_.Post(true);
  }

  SearchState& state_;
  SocketWait& wait_;
  Chan<bool>& done_;
  std::vector<std::unique_ptr<Sender>> senders_;
  // Start signals taken so far (by this task or, under the queues' lock, by the coordinator's
  // offer); released_ of them have started their sender.
  std::atomic<size_t> signalsTaken_{0};
  size_t released_ = 0;
  std::vector<bool> ready_;
};

}  // namespace

void RunSenders(std::vector<SenderSocket> sockets, SearchState& state, SocketWait& wait,
                Chan<bool>& done) {
  Senders(std::move(sockets), state, wait, done).Run();
}

}  // namespace vk
