#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/ip.h"
#include "discovery/interfaces.h"
#include "discovery/reply_reader.h"
#include "discovery/search.h"
#include "discovery/search_wait.h"
#include "platform/udp.h"

namespace vk {

// How long one attempt reads replies after its find request: devices answer within
// milliseconds, and a few seconds covers slow links and busy devices.
inline constexpr std::chrono::milliseconds kAttemptReadWindow{5000};

// One discovery socket of a search: the socket, the local address it was opened for, and where
// its find request goes (DiscoverTargetFor that address; absent when there is nowhere).
struct SenderSocket {
  UdpSocket conn;
  SearchAddress searchAddress;
  std::optional<Endpoint> target;
};

// The one loop of a search, on the thread that runs it: it serves the senders' sockets, the reply
// listener's, the search's probes (state.engine, when set) and the choice of the page, in one
// wait (wait) for whatever comes first: a reply on any socket, the end of a read, a probe's
// socket or timeout, or the end of a page's hold.
//
// The senders start in the sockets' order once the listener has begun. From then on each socket
// sends the find request up to state.settings.attempts times, reads replies for
// state.settings.attemptReadWindow after each send and starts a probe for every current device,
// and stops early once state.hostFound is set; at its end it waits for its probes, closes its
// socket and reports.
//
// The listener reads its socket (never closing it) from the start until a read waits
// kListenerReadTimeout in vain, starts a probe for every current device, reports older devices,
// then waits for its probes.
//
// What the probes tell (state.probeNews is the loop's from its construction on) chooses the page
// as PageChoice does with grace; choosing sets state.hostFound and opens the page with
// state.settings.openPage.
//
// Every moment is read from wait's clock, the deadlines of reads and holds too: a test may feed
// time through a wait of its own. The probe engine's timers run on the system's clock, so a loop
// with state.engine set waits with SocketWait.
class DiscoveryLoop {
 public:
  // listener: absent for none. state and wait must outlive the loop, and the loop every probe
  // it starts (state.engine, when set, is the one that runs them).
  DiscoveryLoop(std::vector<SenderSocket> sockets, std::optional<UdpSocket> listener,
                SearchState& state, LoopWait& wait,
                std::chrono::milliseconds grace = kLinkLocalPageGrace);
  ~DiscoveryLoop();
  DiscoveryLoop(const DiscoveryLoop&) = delete;
  DiscoveryLoop& operator=(const DiscoveryLoop&) = delete;

  // Starts the listener, then each sender in the sockets' order, with the verbose line
  // "starting socket: N" after sender N; once.
  void Start();

  // One wait, ending at until at the latest (absent: at the loop's own nearest deadline), and
  // what it found served.
  void Turn(std::optional<LoopClock::TimePoint> until = std::nullopt);

  // What the search came to, once its rules end it: LaunchFailed as soon as opening the chosen
  // page failed; otherwise, once every sender has reported, PageOpened when a page was opened
  // (a page still held then is opened first) and NoneFound when none was. Absent before.
  const std::optional<SearchOutcome>& Outcome() const { return outcome_; }

  // True once every socket has ended, the listener included, with all its probes.
  bool Ended() const;

  // Start, then Turn until there is an Outcome, which it returns; the listener and probes that
  // still run then are left as they are.
  SearchOutcome Run();

 private:
  struct Socket;
  class News;

  void WaitFailed(const std::vector<Socket*>& reading, const Error& err);
  void CloseWhereProbesEnded();
  void ServeNews();
  void Choose(const std::string& page);

  void StartListener(Socket& s);
  void ReadListener(Socket& s);
  void EndListener(Socket& s);

  void Start(Socket& s);
  void SetUpReader(Socket& s);
  void Send(Socket& s);
  void Read(Socket& s);
  void EndAttempt(Socket& s);
  void Finish(Socket& s);
  void AwaitedProbesEnded(Socket& s);
  void Close(Socket& s);

  SearchState& state_;
  LoopWait& wait_;
  std::unique_ptr<News> news_;
  PageChoice choice_;
  std::optional<SearchOutcome> outcome_;
  std::vector<std::unique_ptr<Socket>> senders_;
  std::unique_ptr<Socket> listener_;  // null: none
  std::vector<bool> ready_;
  std::vector<SocketWatch> watches_;  // the engine's sockets in the current wait
  std::vector<uint8_t> watchEvents_;
};

}  // namespace vk
