#include "discovery/search.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/console.h"
#include "discovery/discovery_loop.h"
#include "discovery/failure_causes.h"
#include "discovery/firewall_hint.h"
#include "discovery/interfaces.h"
#include "discovery/no_reply_hint.h"
#include "discovery/protocol.h"
#include "platform/host_files.h"
#include "platform/netif.h"
#include "platform/windows_host.h"
#include "probe/engine.h"
#include "probe/probe.h"

namespace vk {

SearchOutcome RunSearch(RunFlags flags, const Console& console, SearchSettings settings) {
  std::vector<SearchAddress> addrs = SearchAddresses(console);

  const bool verbose = flags.verbose;

  if (verbose) console.Println("Creating Discovery connections");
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
  }
  if (verbose) console.Out("Created " + std::to_string(senderSockets.size()) + " sockets\n");

  UdpSocket::Options listenerOptions;
  listenerOptions.reuseAddr = true;
  listenerOptions.receiveBuffer = kDiscoverySocketBuffer;
  auto listener = UdpSocket::Open(Endpoint{IPAddr(), 0, ""}, listenerOptions);
  if (!listener.ok()) {
    // No sender starts: none sends, and the run goes on as one that found nothing.
    console.Println("Error creating listener: ", listener.error());
    return NoneFound{};
  }
  // The page opened, for the line a link-local one gets once the search has ended.
  std::optional<std::string> opened;
  settings.openPage = [open = std::move(settings.openPage), &opened](const std::string& page) {
    opened = page;
    return open(page);
  };
  FailureCauses causes(SystemHostFiles(), ListInterfaces);
  // What still runs when the loop has its outcome (the listener, late probes) ends with it here.
  SocketWait wait;           // the system's clock and poll
  ProbeEngine engine(wait);  // the probes' exchanges on the loop's clock; outlives the loop
  auto startProbes = [&engine, flags, console](std::span<const ProbeTarget> targets,
                                               ProbeSink& sink) {
    StartProbes(targets, sink, engine, flags, console);
  };
  DiscoveryLoop loop(std::move(senderSockets), std::move(listener.value()), std::move(settings),
                     flags, console, startProbes, &engine, wait, kLinkLocalPageGrace, &causes);
  SearchOutcome outcome = loop.Run();
  if (std::holds_alternative<PageOpened>(outcome) && opened && !PageIsLoadable(*opened)) {
    console.Err(causes.LinkLocalLine(*opened, loop.FailedProbes()) + "\n");
  }
  const auto* none = std::get_if<NoneFound>(&outcome);
  if (none == nullptr) return outcome;
  // Nothing came back to any socket: say so when a host firewall is the likely cause.
  const SearchTallies tallies = loop.Tallies();
  if (auto hint = FirewallHint(tallies.findRequests, tallies.datagramsSeen, SystemHostFiles(),
                               SystemWindowsHost())) {
    console.Err(*hint + "\n");
  }
  for (const std::string& line : NoReplyLines(tallies.findRequests, tallies.datagramsSeen,
                                               SystemHostFiles(), ListInterfaces)) {
    console.Err(line + "\n");
  }
  // Devices answered but none could be opened: each is named with its cause (-i listed them).
  if (!flags.info) {
    for (const std::string& line : causes.FailedDeviceLines(none->failedProbes)) {
      console.Err(line + "\n");
    }
  }
  return outcome;
}

}  // namespace vk
