#include "discovery/listener.h"

#include <algorithm>
#include <memory>
#include <span>

#include "platform/netif.h"

namespace vk {

void Listener::Start() {
  // A datagram's packet information names the local end of its probe, and the record keeps the
  // last destination any datagram named.
  ReplyReadPolicy policy;
  policy.controlData = [this](std::span<const uint8_t> oob) {
    if (oob.empty()) return;
    if (auto err = ParseControlMessage(oob, ctlMsg_))
      tools.console.Println("Error Parsing ControlMessage: ", *err);
  };
  policy.probeTarget = [this](const Endpoint& from) {
    if (!hostAddrs_) hostAddrs_ = HostAddresses();
    return ProbeTarget{from, ProbeLocalAddr(ctlMsg_, *hostAddrs_), ctlMsg_.ifIndex};
  };
  reader = std::make_unique<ReplyReader>(conn, std::move(policy), tools.flags, tools.console,
                                          tools.startProbes, *this);

  (void)conn.EnablePacketInfo(IpFamily::kV4);
  if (tools.flags.verbose) tools.console.Out("Listener Addr: " + LocalText() + "\n");
  phase = Phase::kReading;
  ReadReady();
}

// Reads what waits; each read that then waits has a second of its own.
void Listener::ReadReady() {
  if (reader->ReadWaiting(std::nullopt, tools.clock)) {
    FinishReads();
    return;
  }
  deadline = tools.clock.Now() + kListenerReadTimeout;
}

void Listener::ReadTimedOut() {
  reader->TimedOut();
  FinishReads();
}

void Listener::ReadFailed(const Error& waitError) {
  reader->EndWindow(conn.ReadError(waitError.text));
  FinishReads();
}

FailedProbe Listener::Failure(const ProbeTarget& probe, const ProbeOutcome& outcome) const {
  return FailedProbe{.device = probe.addr,
                     .searchAddress = std::nullopt,
                     .interfaceIndex = probe.interfaceIndex,
                     .outcome = outcome};
}

std::vector<IPAddr> HostAddresses() {
  std::vector<IPAddr> out;
  auto list = ListInterfaces();
  if (!list.ok()) return out;
  for (const auto& intf : list.value()) {
    if (!intf.addrs.ok()) continue;
    for (const auto& a : intf.addrs.value()) out.push_back(a.ip);
  }
  return out;
}

Endpoint ProbeLocalAddr(const ControlMessage& cm, const std::vector<IPAddr>& hostAddrs) {
  Endpoint ep;
  if (cm.dst.absent()) return ep;
  bool local = std::any_of(hostAddrs.begin(), hostAddrs.end(),
                           [&](const IPAddr& h) { return SameIP(h, cm.dst); });
  if (local && !cm.dst.IsMulticast() && !cm.dst.IsUnspecified()) ep.ip = cm.dst;
  return ep;
}

}  // namespace vk
