#include "discovery/coordinator.h"

#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "common/console.h"
#include "common/launcher_state.h"
#include "discovery/firewall_hint.h"
#include "discovery/interfaces.h"
#include "discovery/listener.h"
#include "discovery/protocol.h"
#include "discovery/search_wait.h"
#include "discovery/sender.h"
#include "platform/host_files.h"

namespace vk {

SearchOutcome SendVelkasterFindOnAllIntferfaces(bool bVerbose, bool bInfo, const Console& console,
                                                SearchSettings settings) {
  std::vector<interfaceAddr> addrs = GetAllDiscvInterfaceIPs(console);

  // The queues and the state are never freed: senders, the listener and probes may still use
  // them after this call has returned, until the process ends.
  auto* sendersFinishedCh = new Chan<bool>;
  auto* shutdownListenerCh = new Chan<bool>;
  auto* hostCh = new Chan<std::string>;
  auto* searchStart = new Chan<int64_t>;
  auto* state = new SearchState(std::move(settings));
  state->bInfo = bInfo;
  state->bVerbose = bVerbose;
  state->console = console;
  state->hostCh = hostCh;
  state->searchStart = searchStart;

  if (bVerbose) console.Println("Creating Discovery connections");
  int64_t pendingSenders = 0;
  for (const interfaceAddr& intfaddr : addrs) {
    auto uAddr = GetLocalDiscvAddr(intfaddr);
    if (!uAddr) continue;
    if (bVerbose) console.Println("Creating discovery connection for: ", *uAddr);
    UdpSocket::Options options;
    options.broadcast = uAddr->ip.Is4Form();
    options.receiveBuffer = DISCOVERY_SOCKET_BUFFER;
    auto conn = UdpSocket::Open(*uAddr, options);
    if (!conn.ok()) {
      console.Out("Error creating connection for: " + uAddr->String() + " - " + conn.error().text +
                  "\n");
      continue;
    }
    std::thread(SendVelkasterFind, std::move(conn.value()), std::ref(*state), intfaddr,
                std::ref(*sendersFinishedCh))
        .detach();
    pendingSenders++;
  }
  if (bVerbose) console.Out("Created " + std::to_string(pendingSenders) + " sockets\n");

  UdpSocket::Options listenerOptions;
  listenerOptions.reuseAddr = true;
  listenerOptions.receiveBuffer = DISCOVERY_SOCKET_BUFFER;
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
    if (bVerbose) console.Out("starting socket: " + std::to_string(i) + "\n");
  }

  SearchOutcome outcome =
      AwaitSenders(pendingSenders, *state, *sendersFinishedCh, state->settings.openPage);
  if (!std::holds_alternative<NoneFound>(outcome)) return outcome;
  // Nothing came back to any socket: say so when a host firewall is the likely cause.
  if (auto hint = FirewallHint(state->nFindRequests.load(), state->nDatagramsSeen.load(),
                               SystemHostFiles())) {
    console.Err(*hint + "\n");
  }
  return outcome;
}

}  // namespace vk
