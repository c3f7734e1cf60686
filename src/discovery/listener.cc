#include "discovery/listener.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "common/console.h"
#include "discovery/protocol.h"
#include "discovery/spawn.h"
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

bool SameIP(const IPAddr& a, const IPAddr& b) {
  if (a.Is4Form() && b.Is4Form()) return a.To4() == b.To4();
  return a == b;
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

Endpoint ProbeLocalAddr(const controlMessage& cm, const std::vector<IPAddr>& hostAddrs) {
  Endpoint ep;
  if (cm.Dst.absent()) return ep;
  bool local = std::any_of(hostAddrs.begin(), hostAddrs.end(),
                           [&](const IPAddr& h) { return SameIP(h, cm.Dst); });
  if (local && !cm.Dst.IsMulticast() && !cm.Dst.IsUnspecified()) ep.ip = cm.Dst;
  return ep;
}

void ListenForResponse(UdpSocket listener, launcherState& state, Chan<bool>& shutdown) {
  int64_t pendingLaunches = 0;
  // Heap-held: after a shutdown the listener ends without waiting, and probes still post here.
  auto* launchFinishedCh = new Chan<bool>;
  DatagramReader reader(listener, REPLY_READ_BATCH, RECEIVE_BUFFER_SIZE, LISTENER_OOB_SIZE);
  controlMessage ctlMsg;
  const std::vector<IPAddr> hostAddrs = HostAddresses();
  // Probes of the replies judged since the last hand-over: handed over together when no reply
  // is left waiting in the socket (before a read would wait), when PROBE_HANDOVER_MAX are held,
  // and before the listener ends.
  std::vector<ProbeTarget> probes;
  probes.reserve(PROBE_HANDOVER_MAX);
  const std::function<void()> handOver = [&] {
    StartProbes(probes, state, *launchFinishedCh);
    probes.clear();
  };

  (void)listener.EnablePacketInfo(true);
  if (state.bVerbose) {
    auto local = listener.LocalAddr();
    WriteOut("Listener Addr: " + (local.ok() ? local.value().String() : "<nil>") + "\n");
  }

  for (;;) {
    (void)listener.SetReadDeadline(std::chrono::steady_clock::now() + LISTENER_READ_TIMEOUT);
    auto read = reader.Read(handOver);
    if (!read.ok()) break;
    const DatagramBatch::Slot& d = *read.value();
    if (state.bVerbose) Println("Received response from: ", d.from);
    if (d.data.size() > REPLY_MIN_EXCLUSIVE) {
      if (!d.oob.empty()) {
        if (auto err = ParseControlMessage(d.oob, ctlMsg)) {
          Println("Error Parsing ControlMessage: ", *err);
        }
      }
      switch (ClassifyResponse(d.data)) {
        case ReplyKind::kCurrentDevice:
          probes.push_back({d.from, ProbeLocalAddr(ctlMsg, hostAddrs)});
          pendingLaunches++;
          if (probes.size() >= PROBE_HANDOVER_MAX) handOver();
          break;
        case ReplyKind::kOlderDevice:
          if (state.bInfo || state.bVerbose) {
            Println("Found older device: ", d.from.ip, " - unable to talk to it");
          }
          break;
        case ReplyKind::kIgnored:
          break;
      }
    }
    if (shutdown.TryReceive()) {
      handOver();
      KeepForLateProbes(launchFinishedCh);
      return;
    }
  }
  handOver();
  for (int64_t i = 0; i < pendingLaunches; i++) launchFinishedCh->Receive();
  delete launchFinishedCh;
}

}  // namespace vk
