#include "discovery/coordinator.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "common/console.h"
#include "common/run_state.h"
#include "discovery/discovery_loop.h"
#include "discovery/firewall_hint.h"
#include "discovery/interfaces.h"
#include "discovery/protocol.h"
#include "discovery/search_wait.h"
#include "platform/host_files.h"
#include "platform/windows_host.h"

namespace vk {

namespace {

// Everything the tasks of one search share: its queues, its state, its sockets and the loop that
// serves them. Held by RunSearch and by the loop's task. The loop's task ends only after every
// probe it started has ended, so the last of the two lets it go when nothing can use it any
// more; a search whose loop still runs when the process ends is never freed.
struct Search {
  explicit Search(SearchSettings settings) : state(std::move(settings)) {}

  Chan<bool> sendersFinished;
  Chan<ProbeNews> probeNews;
  SearchState state;
  ProbeEngine engine;  // the probes' exchanges, run by the loop
  std::unique_ptr<SocketWait> wait;
  std::optional<DiscoveryLoop> loop;
};

}  // namespace

SearchOutcome RunSearch(RunFlags flags, const Console& console, SearchSettings settings) {
  std::vector<SearchAddress> addrs = SearchAddresses(console);

  auto search = std::make_shared<Search>(std::move(settings));
  SearchState& state = search->state;
  state.flags = flags;
  const bool verbose = flags.verbose;
  state.console = console;
  state.probeNews = &search->probeNews;
  state.engine = &search->engine;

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
    auto target = GetDiscoverTarget(conn.value());
    senderSockets.push_back({std::move(conn.value()), searchAddress, std::move(target)});
    pendingSenders++;
  }
  if (verbose) console.Out("Created " + std::to_string(pendingSenders) + " sockets\n");

  auto wait = SocketWait::Open();
  if (!wait.ok()) {
    // As without a listener: nothing is sent, and the run goes on as one that found nothing.
    console.Println("Error creating the senders' wait: ", wait.error());
    return NoneFound{};
  }
  search->wait = std::move(wait.value());

  UdpSocket::Options listenerOptions;
  listenerOptions.reuseAddr = true;
  listenerOptions.receiveBuffer = kDiscoverySocketBuffer;
  auto listener = UdpSocket::Open(Endpoint{IPAddr(), 0, ""}, listenerOptions);
  if (!listener.ok()) {
    // No sender starts: none sends, and the run goes on as one that found nothing.
    console.Println("Error creating listener: ", listener.error());
    return NoneFound{};
  }
  search->loop.emplace(std::move(senderSockets), std::move(listener.value()), state, *search->wait,
                       search->sendersFinished);
  std::thread([search] { search->loop->Run(); }).detach();

  SearchOutcome outcome =
      AwaitSenders(pendingSenders, state, search->sendersFinished, state.settings.openPage);
  if (!std::holds_alternative<NoneFound>(outcome)) return outcome;
  // Nothing came back to any socket: say so when a host firewall is the likely cause.
  if (auto hint = FirewallHint(state.findRequests.load(), state.datagramsSeen.load(),
                               SystemHostFiles(), SystemWindowsHost())) {
    console.Err(*hint + "\n");
  }
  return outcome;
}

}  // namespace vk
