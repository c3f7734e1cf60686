#include "discovery/listener.h"

#include <algorithm>
#include <mutex>

#include "common/console.h"
#include "common/ip.h"
#include "discovery/protocol.h"
#include "discovery/reply_reader.h"
#include "platform/netif.h"

namespace vk {
namespace {

std::vector<IPAddr> HostAddresses() {
  std::vector<IPAddr> out;
  auto list = ListNetInterfaces();
  if (!list.ok()) return out;
  for (const auto& ni : list.value()) {
    if (!ni.addrs.ok()) continue;
    for (const auto& a : ni.addrs.value()) out.push_back(a.ip);
  }
  return out;
}

// After a shutdown the listener ends without waiting, and its running probes still post their
// completion on its queue: the queue is kept (reachable) for the rest of the process.
void KeepForLateProbes(Chan<bool>* launchFinishedCh) {
  static std::mutex mu;
  static auto* kept = new std::vector<Chan<bool>*>;  // never destroyed: outlives every probe
  std::lock_guard lock(mu);
  kept->push_back(launchFinishedCh);
}

}  // namespace

Endpoint ProbeLocalAddr(const ControlMessage& cm, const std::vector<IPAddr>& hostAddrs) {
  Endpoint ep;
  if (cm.dst.absent()) return ep;
  bool local = std::any_of(hostAddrs.begin(), hostAddrs.end(),
                           [&](const IPAddr& h) { return SameIP(h, cm.dst); });
  if (local && !cm.dst.IsMulticast() && !cm.dst.IsUnspecified()) ep.ip = cm.dst;
  return ep;
}

void ListenForResponse(UdpSocket listener, SearchState& state, Chan<bool>& shutdown) {
  // Heap-held: after a shutdown the listener ends without waiting, and probes still post here.
  auto* launchFinishedCh = new Chan<bool>;
  ControlMessage ctlMsg;
  const std::vector<IPAddr> hostAddrs = HostAddresses();
  // Every read waits its own second; a datagram's packet information names the local end of its
  // probe, and the record keeps the last destination any datagram named.
  ReplyReadPolicy policy;
  policy.readTimeout = kListenerReadTimeout;
  policy.shutdown = &shutdown;
  policy.controlData = [&ctlMsg, &state](std::span<const uint8_t> oob) {
    if (oob.empty()) return;
    if (auto err = ParseControlMessage(oob, ctlMsg))
      state.console.Println("Error Parsing ControlMessage: ", *err);
  };
  policy.probeLocalEnd = [&ctlMsg, &hostAddrs] { return ProbeLocalAddr(ctlMsg, hostAddrs); };
  ReplyReader reader(listener, state, *launchFinishedCh, std::move(policy));

  (void)listener.EnablePacketInfo(true);
  if (state.verbose) {
    auto local = listener.LocalAddr();
    state.console.Out("Listener Addr: " + (local.ok() ? local.value().String() : "<nil>") + "\n");
  }

  const ReplyReader::WindowEnd end = reader.ReadWindow();
  reader.ReportLoss();
  if (end == ReplyReader::WindowEnd::kShutdown) {
    KeepForLateProbes(launchFinishedCh);
    return;
  }
  reader.AwaitProbes();
  delete launchFinishedCh;
}

}  // namespace vk
