#include "discovery/coordinator.h"

#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "common/console.h"
#include "common/run_state.h"
#include "discovery/firewall_hint.h"
#include "discovery/interfaces.h"
#include "discovery/listener.h"
#include "discovery/protocol.h"
#include "discovery/search_wait.h"
#include "discovery/sender.h"
#include "platform/host_files.h"
#include "platform/registry.h"

namespace vk {

SearchOutcome RunSearch(bool verbose, bool info, const Console& console, SearchSettings settings) {
  std::vector<InterfaceAddr> addrs = DiscoveryInterfaceAddrs(console);

  // The queues and the state are never freed: senders, the listener and probes may still use
  // them after this call has returned, until the process ends.
  auto* sendersFinishedCh = new Chan<bool>;
  auto* shutdownListenerCh = new Chan<bool>;
  auto* hostCh = new Chan<std::string>;
  auto* searchStart = new Chan<int64_t>;
  auto* state = new SearchState(std::move(settings));
  state->info = info;
  state->verbose = verbose;
  state->console = console;
  state->hostCh = hostCh;
  state->searchStart = searchStart;

  if (verbose) console.Println("Creating Discovery connections");
  int64_t pendingSenders = 0;
  std::vector<SenderSocket> senderSockets;
  for (const InterfaceAddr& intfaddr : addrs) {
    auto uAddr = LocalDiscoveryAddr(intfaddr);
    if (!uAddr) continue;
    if (verbose) console.Println("Creating discovery connection for: ", *uAddr);
    UdpSocket::Options options;
    options.broadcast = uAddr->ip.Is4Form();
    options.receiveBuffer = kDiscoverySocketBuffer;
    auto conn = UdpSocket::Open(*uAddr, options);
    if (!conn.ok()) {
      console.Out("Error creating connection for: " + uAddr->String() + " - " + conn.error().text +
                  "\n");
      continue;
    }
    auto target = GetDiscoverTarget(conn.value());
    senderSockets.push_back({std::move(conn.value()), intfaddr, std::move(target)});
    pendingSenders++;
  }
  if (verbose) console.Out("Created " + std::to_string(pendingSenders) + " sockets\n");

  if (!senderSockets.empty()) {
    auto wait = SocketWait::Open();
    if (!wait.ok()) {
      // As without a listener: nothing is sent, and the run goes on as one that found nothing.
      console.Println("Error creating the senders' wait: ", wait.error());
      return NoneFound{};
    }
    // Never freed, like the queues: the sender uses it until the process ends or it returns.
    std::thread(RunSenders, std::move(senderSockets), std::ref(*state),
                std::ref(*wait.value().release()), std::ref(*sendersFinishedCh))
        .detach();
  }

  UdpSocket::Options listenerOptions;
  listenerOptions.reuseAddr = true;
  listenerOptions.receiveBuffer = kDiscoverySocketBuffer;
  auto listener = UdpSocket::Open(Endpoint{IPAddr(), 0, ""}, listenerOptions);
  if (!listener.ok()) {
    // The senders stay unreleased: none sends, and the run goes on as one that found nothing.
    console.Println("Error creating listener: ", listener.error());
    return NoneFound{};
  }
  std::thread(ListenForResponse, std::move(listener.value()), std::ref(*state),
              std::ref(*shutdownListenerCh))
      .detach();

  for (int64_t i = 0; i < pendingSenders; i++) {
    searchStart->Send(1);
    if (verbose) console.Out("starting socket: " + std::to_string(i) + "\n");
  }

  SearchOutcome outcome =
      AwaitSenders(pendingSenders, *state, *sendersFinishedCh, state->settings.openPage);
  if (!std::holds_alternative<NoneFound>(outcome)) return outcome;
  // Nothing came back to any socket: say so when a host firewall is the likely cause.
  if (auto hint = FirewallHint(state->findRequests.load(), state->datagramsSeen.load(),
                               SystemHostFiles(), SystemRegistry())) {
    console.Err(*hint + "\n");
  }
  return outcome;
}

}  // namespace vk
