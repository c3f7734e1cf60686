#include "discovery/coordinator.h"

#include <string>
#include <thread>

#include "common/console.h"
#include "common/fatal.h"
#include "common/launcher_state.h"
#include "discovery/firewall_hint.h"
#include "discovery/interfaces.h"
#include "discovery/listener.h"
#include "discovery/protocol.h"
#include "discovery/search_wait.h"
#include "discovery/sender.h"
#include "platform/browser.h"
#include "platform/host_files.h"

namespace vk {
namespace {

// Ends the process with status 0 on the way out once a page was opened.
class CoordinatorExit {
 public:
  explicit CoordinatorExit(const launcherState& state) : state_(state) {}
  ~CoordinatorExit() {
    if (state_.bHostFound.load()) ExitNow(0);
  }
  CoordinatorExit(const CoordinatorExit&) = delete;
  CoordinatorExit& operator=(const CoordinatorExit&) = delete;

 private:
  const launcherState& state_;
};

}  // namespace

void SendVelkasterFindOnAllIntferfaces(bool bVerbose, bool bInfo, int64_t nTrys) {
  std::vector<interfaceAddr> addrs = GetAllDiscvInterfaceIPs();

  // The queues and the state are never freed: the listener and its probes may still use them
  // after this call has returned, until the process ends.
  auto* sendersFinishedCh = new Chan<bool>;
  auto* shutdownListenerCh = new Chan<bool>;
  auto* hostCh = new Chan<std::string>;
  auto* searchStart = new Chan<int64_t>;
  auto* state = new launcherState;
  state->bInfo = bInfo;
  state->bVerbose = bVerbose;
  state->hostCh = hostCh;
  state->searchStart = searchStart;

  CoordinatorExit exitAction(*state);

  if (bVerbose) Println("Creating Discovery connections");
  int64_t pendingSenders = 0;
  for (const interfaceAddr& intfaddr : addrs) {
    auto uAddr = GetLocalDiscvAddr(intfaddr);
    if (!uAddr) continue;
    if (bVerbose) Println("Creating discovery connection for: ", *uAddr);
    UdpSocket::Options options;
    options.broadcast = uAddr->ip.Is4Form();
    options.receiveBuffer = DISCOVERY_SOCKET_BUFFER;
    auto conn = UdpSocket::Open(*uAddr, options);
    if (!conn.ok()) {
      WriteOut("Error creating connection for: " + uAddr->String() + " - " + conn.error().text +
               "\n");
      continue;
    }
    std::thread(SendVelkasterFind, bVerbose, bInfo, nTrys, std::move(conn.value()),
                std::ref(*state), intfaddr, std::ref(*sendersFinishedCh))
        .detach();
    pendingSenders++;
  }
  if (bVerbose) WriteOut("Created " + std::to_string(pendingSenders) + " sockets\n");

  UdpSocket::Options listenerOptions;
  listenerOptions.reuseAddr = true;
  listenerOptions.receiveBuffer = DISCOVERY_SOCKET_BUFFER;
  auto listener = UdpSocket::Open(Endpoint{IPAddr(), 0, ""}, listenerOptions);
  if (!listener.ok()) {
    Println("Error creating listener: ", listener.error());
    return;
  }
  std::thread(ListenForResponse, std::move(listener.value()), std::ref(*state),
              std::ref(*shutdownListenerCh))
      .detach();

  for (int64_t i = 0; i < pendingSenders; i++) {
    searchStart->Send(1);
    if (bVerbose) WriteOut("starting socket: " + std::to_string(i) + "\n");
  }

  AwaitSenders(pendingSenders, *state, *sendersFinishedCh, OpenInBrowser);
  if (state->bHostFound.load()) return;
  // Nothing came back to any socket: say so when a host firewall is the likely cause.
  if (auto hint = FirewallHint(state->nFindRequests.load(), state->nDatagramsSeen.load(),
                               SystemHostFiles())) {
    WriteErr(*hint + "\n");
  }
}

}  // namespace vk
