#include "discovery/coordinator.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/console.h"
#include "common/run_state.h"
#include "discovery/discovery_loop.h"
#include "discovery/failure_log.h"
#include "discovery/firewall_hint.h"
#include "discovery/interfaces.h"
#include "discovery/no_reply_hint.h"
#include "discovery/protocol.h"
#include "platform/host_files.h"
#include "platform/netif.h"
#include "platform/windows_host.h"

namespace vk {

SearchOutcome RunSearch(RunFlags flags, const Console& console, SearchSettings settings) {
  std::vector<SearchAddress> addrs = SearchAddresses(console);

  // The page opened, for the line a link-local one gets once the search has ended.
  std::optional<std::string> opened;
  settings.openPage = [open = std::move(settings.openPage), &opened](const std::string& page) {
    opened = page;
    return open(page);
  };
  SearchState state(std::move(settings));
  FailureLog failures(SystemHostFiles(), ListInterfaces);
  state.probeFailures = &failures;
  state.flags = flags;
  const bool verbose = flags.verbose;
  state.console = console;
  ProbeEngine engine;  // the probes' exchanges, run by the loop; it outlives the loop
  state.engine = &engine;

  if (verbose) console.Println("Creating Discovery connections");
  int64_t pendingSenders = 0;
  std::vector<SenderSocket> senderSockets;
  for (const SearchAddress& searchAddress : addrs) {
    auto uAddr = LocalDiscoveryAddr(searchAddress);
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
    // Bound to uAddr's address and port, the socket's local address is uAddr.
    auto target = DiscoverTargetFor(*uAddr);
    senderSockets.push_back({std::move(conn.value()), searchAddress, std::move(target)});
    pendingSenders++;
  }
  if (verbose) console.Out("Created " + std::to_string(pendingSenders) + " sockets\n");

  UdpSocket::Options listenerOptions;
  listenerOptions.reuseAddr = true;
  listenerOptions.receiveBuffer = kDiscoverySocketBuffer;
  auto listener = UdpSocket::Open(Endpoint{IPAddr(), 0, ""}, listenerOptions);
  if (!listener.ok()) {
    // No sender starts: none sends, and the run goes on as one that found nothing.
    console.Println("Error creating listener: ", listener.error());
    return NoneFound{};
  }
  // What still runs when the loop has its outcome (the listener, late probes) ends with it here.
  SocketWait wait;  // the system's clock and poll: the engine's timers run on the same clock
  DiscoveryLoop loop(std::move(senderSockets), std::move(listener.value()), state, wait);
  SearchOutcome outcome = loop.Run();
  if (std::holds_alternative<PageOpened>(outcome) && opened && !PageIsLoadable(*opened)) {
    console.Err(failures.LinkLocalLine(*opened) + "\n");
  }
  if (!std::holds_alternative<NoneFound>(outcome)) return outcome;
  // Nothing came back to any socket: say so when a host firewall is the likely cause.
  if (auto hint = FirewallHint(state.findRequests, state.datagramsSeen,
                               SystemHostFiles(), SystemWindowsHost())) {
    console.Err(*hint + "\n");
  }
  for (const std::string& line :
       NoReplyLines(state.findRequests, state.datagramsSeen, SystemHostFiles(), ListInterfaces)) {
    console.Err(line + "\n");
  }
  // Devices answered but none could be opened: each is named with its cause (-i listed them).
  if (!flags.info) {
    for (const std::string& line : failures.FailedDeviceLines()) console.Err(line + "\n");
  }
  return outcome;
}

}  // namespace vk
