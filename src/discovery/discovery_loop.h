#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/chan.h"
#include "common/ip.h"
#include "discovery/interfaces.h"
#include "discovery/reply_reader.h"
#include "discovery/search.h"
#include "platform/udp.h"

namespace vk {

// How long one attempt reads replies after its find request: devices answer within
// milliseconds, and a few seconds covers slow links and busy devices.
inline constexpr std::chrono::milliseconds kAttemptReadWindow{5000};

// One discovery socket of a search: the socket, the local address it was opened for, and where
// its find request goes (GetDiscoverTarget; absent when there is nowhere).
struct SenderSocket {
  UdpSocket conn;
  SearchAddress searchAddress;
  std::optional<Endpoint> target;
};

// The one task that serves every discovery socket of a search: the senders' sockets and the
// reply listener's, and the search's probes (state.engine, when set). It waits in one place
// (wait) for whatever comes first: a reply on any socket, the end of a read, a probe's socket or
// timeout, or the end of a probe.
//
// The senders start in the sockets' order once the listener has begun. From then on each socket
// sends the find request up to state.settings.attempts times, reads replies for
// state.settings.attemptReadWindow after each send and starts a probe for every current device,
// and stops early once state.hostFound is set; at its end it waits for its probes, closes its
// socket and posts true on done.
//
// The listener reads its socket (never closing it) from the start of Run until a read waits
// kListenerReadTimeout in vain, starts a probe for every current device, reports older devices,
// then waits for its probes.
class DiscoveryLoop {
 public:
  // listener: absent for none. state, wait and done must outlive the loop; the loop must outlive
  // every probe it starts (Run returns only after they all ended).
  DiscoveryLoop(std::vector<SenderSocket> sockets, std::optional<UdpSocket> listener,
                SearchState& state, SocketWait& wait, Chan<bool>& done);
  ~DiscoveryLoop();
  DiscoveryLoop(const DiscoveryLoop&) = delete;
  DiscoveryLoop& operator=(const DiscoveryLoop&) = delete;

  // Runs the loop on the calling task: starts the listener, then each sender in the sockets'
  // order, with the verbose line "starting socket: N" after sender N. Returns once every sender
  // has reported and the listener has ended.
  void Run();

 private:
  struct Socket;

  bool Ended() const;
  void WaitOnce();
  void WaitFailed(const std::vector<Socket*>& reading, const Error& err);
  void CloseWhereProbesEnded();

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
  SocketWait& wait_;
  Chan<bool>& done_;
  std::vector<std::unique_ptr<Socket>> senders_;
  std::unique_ptr<Socket> listener_;  // null: none
  std::vector<bool> ready_;
  std::vector<SocketWatch> watches_;  // the engine's sockets in the current wait
  std::vector<uint8_t> watchEvents_;
};

}  // namespace vk
