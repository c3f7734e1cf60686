#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "common/ip.h"
#include "discovery/discovery_socket.h"
#include "discovery/interfaces.h"
#include "discovery/listener.h"
#include "discovery/search.h"
#include "discovery/page_choice.h"
#include "discovery/sender.h"
#include "platform/udp.h"
#include "probe/engine.h"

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

// The tallies of a search, for what is said after one that found nothing: the find requests
// handed to the system (sent or not), and the datagrams that reached a discovery socket (read or
// dropped).
struct SearchTallies {
  int64_t findRequests = 0;
  int64_t datagramsSeen = 0;
};

// The one loop of a search, on the thread that runs it: it serves the senders' sockets, the reply
// listener's, the search's probes (engine, when given) and the choice of the page, in one wait
// (wait) for whatever comes first: a reply on any socket, the end of a read, a probe's socket or
// timeout, or the end of a page's hold.
//
// The senders start in the sockets' order once the listener has begun. From then on each socket
// sends the find request up to settings.attempts times, reads replies for
// settings.attemptReadWindow after each send and starts a probe for every current device
// (startProbes), and stops early once a page is chosen; at its end it waits for its probes,
// closes its socket and is done.
//
// The listener reads its socket (never closing it) from the start until a read waits
// kListenerReadTimeout in vain, starts a probe for every current device, reports older devices,
// then waits for its probes.
//
// Each socket counts its own probes through the news they tell it; without -i what they tell
// chooses the page as PageChoice does with grace, and the chosen page is opened with
// settings.openPage.
//
// Every moment is read from wait's clock, the deadlines of reads and holds too, and the engine's
// when it was made on that clock: a test may feed time through a wait of its own.
class DiscoveryLoop {
 public:
  // listener: absent for none; engine: absent when startProbes needs none (a test's recorder),
  // else made on wait's clock; causes: what tells a failed probe's cause on its -i line, absent
  // for none. wait, engine and causes must outlive the loop, and the loop every probe it starts.
  DiscoveryLoop(std::vector<SenderSocket> sockets, std::optional<UdpSocket> listener,
                SearchSettings settings, RunFlags flags, Console console, ProbeStarter startProbes,
                ProbeEngine* engine, LoopWait& wait,
                std::chrono::milliseconds grace = kLinkLocalPageGrace,
                FailureCauses* causes = nullptr);
  ~DiscoveryLoop();
  DiscoveryLoop(const DiscoveryLoop&) = delete;
  DiscoveryLoop& operator=(const DiscoveryLoop&) = delete;

  // Starts the listener, then each sender in the sockets' order, with the verbose line
  // "starting socket: N" after sender N; once. What the listener's first reads brought is
  // served before the first sender starts.
  void Start();

  // One wait, ending at until at the latest (absent: at the loop's own nearest deadline), and
  // what it found served.
  void Turn(std::optional<LoopClock::TimePoint> until = std::nullopt);

  // What the search came to, once its rules end it: LaunchFailed as soon as opening the chosen
  // page failed; otherwise, once every sender is done, PageOpened when a page was opened
  // (a page still held then is opened first) and NoneFound, with every probe that failed so far,
  // when none was. Absent before.
  const std::optional<SearchOutcome>& Outcome() const { return outcome_; }

  // True once a page has been chosen (it is chosen before it is opened).
  bool PageChosen() const { return hostFound_; }

  // The search's tallies so far.
  SearchTallies Tallies() const;

  // Every probe that has failed so far: each socket's in the order they ended, the senders' in
  // the sockets' order, then the listener's.
  std::vector<FailedProbe> FailedProbes() const;

  // Start, then Turn until there is an Outcome, which it returns; the listener and probes that
  // still run then are left as they are.
  SearchOutcome Run();

 private:
  void WaitFailed(const std::vector<DiscoverySocket*>& reading, const Error& err);
  void ServeProbeNews();
  void Choose(const std::string& page);

  const SearchSettings settings_;
  const RunFlags flags_;
  const Console console_;
  const ProbeStarter startProbes_;
  ProbeEngine* const engine_;
  LoopWait& wait_;
  PageChoice choice_;
  bool hostFound_ = false;
  std::vector<ProbeNews> news_;  // what the probes told since the loop last served it
  std::optional<SearchOutcome> outcome_;
  std::vector<std::unique_ptr<Sender>> senders_;
  std::unique_ptr<Listener> listener_;  // null: none
  // Every socket in the order the loop serves them: the senders', then the listener's.
  std::vector<DiscoverySocket*> sockets_;
  std::vector<SocketWatch> watches_;  // the current wait's: the reading sockets', the engine's
  std::vector<uint8_t> events_;
};

}  // namespace vk
