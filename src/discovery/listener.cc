#include "discovery/listener.h"

#include <algorithm>
#include <array>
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
  std::vector<uint8_t> buf(RECEIVE_BUFFER_SIZE);
  std::array<uint8_t, LISTENER_OOB_SIZE> oob{};
  controlMessage ctlMsg;
  const std::vector<IPAddr> hostAddrs = HostAddresses();

  (void)listener.EnablePacketInfo(true);
  if (state.bVerbose) {
    auto local = listener.LocalAddr();
    WriteOut("Listener Addr: " + (local.ok() ? local.value().String() : "<nil>") + "\n");
  }

  for (;;) {
    (void)listener.SetReadDeadline(std::chrono::steady_clock::now() + LISTENER_READ_TIMEOUT);
    auto read = listener.ReadMsg(buf, oob);
    if (!read.ok()) break;
    const UdpSocket::Datagram& d = read.value();
    if (state.bVerbose) Println("Received response from: ", d.from);
    if (d.n > REPLY_MIN_EXCLUSIVE) {
      if (d.oobn > 0) {
        if (auto err = ParseControlMessage(std::span(oob).first(d.oobn), ctlMsg)) {
          Println("Error Parsing ControlMessage: ", *err);
        }
      }
      switch (ClassifyResponse(std::span(buf).first(d.n))) {
        case ReplyKind::kCurrentDevice:
          StartProbe(d.from, ProbeLocalAddr(ctlMsg, hostAddrs), state, *launchFinishedCh);
          buf.assign(RECEIVE_BUFFER_SIZE, 0);
          pendingLaunches++;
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
      KeepForLateProbes(launchFinishedCh);
      return;
    }
  }
  for (int64_t i = 0; i < pendingLaunches; i++) launchFinishedCh->Receive();
  delete launchFinishedCh;
}

}  // namespace vk
