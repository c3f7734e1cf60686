#include "discovery/sender.h"

#include <vector>

#include "common/console.h"
#include "discovery/protocol.h"
#include "discovery/reply_reader.h"

namespace vk {
namespace {

// Runs the sender's two exit actions in their fixed order: close the socket, then report.
class SenderExit {
 public:
  SenderExit(UdpSocket& conn, Chan<bool>& done) : conn_(conn), done_(done) {}
  ~SenderExit() {
    (void)conn_.Close();
    done_.Send(true);
  }
  SenderExit(const SenderExit&) = delete;
  SenderExit& operator=(const SenderExit&) = delete;

 private:
  UdpSocket& conn_;
  Chan<bool>& done_;
};

std::string LocalText(const UdpSocket& conn) {
  auto local = conn.LocalAddr();
  return local.ok() ? local.value().String() : "<nil>";
}

}  // namespace

void RunSender(UdpSocket conn, SearchState& state, InterfaceAddr intfaddr, Chan<bool>& done) {
  (void)state.searchStart->Receive();
  SenderExit exitActions(conn, done);

  auto dst = GetDiscoverTarget(conn);
  if (!dst) {
    state.console.Out("No discover target for: " + LocalText(conn) + "\n");
    return;
  }
  Chan<bool> launchFinishedCh;
  int64_t attempts = 0;
  const bool v4 = intfaddr.addr.Is4Form();
  (void)conn.EnablePacketInfo(v4);
  // A probe's local end: the socket's IP and zone, port 0 (22092 is the socket's own).
  Endpoint rxIntfAddr;
  if (auto local = conn.LocalAddr(); local.ok()) {
    rxIntfAddr.ip = local.value().ip;
    rxIntfAddr.zone = local.value().zone;
  }
  // One deadline per attempt covers all its reads; the sender stops reading once a page is
  // chosen, and never looks at a reply's packet information.
  ReplyReadPolicy policy;
  policy.stopBeforeRead = &state.hostFound;
  policy.windowLines = true;
  policy.probeLocalEnd = [&rxIntfAddr] { return rxIntfAddr; };
  ReplyReader reader(conn, state, launchFinishedCh, std::move(policy));
  const auto request =
      std::span(reinterpret_cast<const uint8_t*>(kFindRequest.data()), kFindRequest.size());
  const std::chrono::milliseconds window = state.settings.attemptReadWindow;

  while (attempts < state.settings.attempts) {
    std::vector<uint8_t> oob = MarshalPacketInfo(v4, intfaddr.addr, intfaddr.interfaceIndex);
    if (state.verbose) {
      state.console.Out("Sending discover via if:" + std::to_string(intfaddr.interfaceIndex) +
                        " - " + intfaddr.addr.String() + "\n");
      state.console.Out("destination: " + dst->String() + "\n");
    }
    (void)conn.WriteMsg(request, oob, *dst);
    state.findRequests.fetch_add(1, std::memory_order_relaxed);
    (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + window);
    (void)reader.ReadWindow();
    if (state.hostFound.load()) {
      state.console.Out("Host found\n");
      break;
    }
    if (state.verbose) state.console.Println("Timed out on attempt ", attempts + 1);
    attempts++;
  }
  reader.ReportLoss();
  reader.AwaitProbes();
}

}  // namespace vk
