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

void SendVelkasterFind(UdpSocket ServerConn, SearchState& state, interfaceAddr intfaddr,
                       Chan<bool>& done) {
  (void)state.searchStart->Receive();
  SenderExit exitActions(ServerConn, done);

  auto dst = GetDiscoverTarget(ServerConn);
  if (!dst) {
    state.console.Out("No discover target for: " + LocalText(ServerConn) + "\n");
    return;
  }
  Chan<bool> launchFinishedCh;
  int64_t nAttempts = 0;
  const bool v4 = intfaddr.addr.Is4Form();
  (void)ServerConn.EnablePacketInfo(v4);
  // A probe's local end: the socket's IP and zone, port 0 (22092 is the socket's own).
  Endpoint rxIntfAddr;
  if (auto local = ServerConn.LocalAddr(); local.ok()) {
    rxIntfAddr.ip = local.value().ip;
    rxIntfAddr.zone = local.value().zone;
  }
  // One deadline per attempt covers all its reads; the sender stops reading once a page is
  // chosen, and never looks at a reply's packet information.
  ReplyReadPolicy policy;
  policy.stopBeforeRead = &state.bHostFound;
  policy.windowLines = true;
  policy.probeLocalEnd = [&rxIntfAddr] { return rxIntfAddr; };
  ReplyReader reader(ServerConn, state, launchFinishedCh, std::move(policy));
  const auto request =
      std::span(reinterpret_cast<const uint8_t*>(FIND_REQUEST.data()), FIND_REQUEST.size());
  const std::chrono::milliseconds window = state.settings.attemptReadWindow;

  while (nAttempts < state.settings.attempts) {
    std::vector<uint8_t> oob = MarshalPacketInfo(v4, intfaddr.addr, intfaddr.intf_num);
    if (state.bVerbose) {
      state.console.Out("Sending discover via if:" + std::to_string(intfaddr.intf_num) + " - " +
                        intfaddr.addr.String() + "\n");
      state.console.Out("destination: " + dst->String() + "\n");
    }
    (void)ServerConn.WriteMsg(request, oob, *dst);
    state.nFindRequests.fetch_add(1, std::memory_order_relaxed);
    (void)ServerConn.SetReadDeadline(std::chrono::steady_clock::now() + window);
    (void)reader.ReadWindow();
    if (state.bHostFound.load()) {
      state.console.Out("Host found\n");
      break;
    }
    if (state.bVerbose) state.console.Println("Timed out on attempt ", nAttempts + 1);
    nAttempts++;
  }
  reader.ReportLoss();
  reader.AwaitProbes();
}

}  // namespace vk
