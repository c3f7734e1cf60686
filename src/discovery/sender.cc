#include "discovery/sender.h"

#include <atomic>
#include <functional>
#include <vector>

#include "common/console.h"
#include "discovery/protocol.h"
#include "discovery/spawn.h"

namespace vk {
namespace {

std::atomic<int64_t> readWindowMs{ATTEMPT_READ_WINDOW.count()};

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

void SetAttemptReadWindowForTest(std::chrono::milliseconds window) {
  readWindowMs = window.count();
}

void SendVelkasterFind(bool bVerbose, bool bInfo, int64_t nTrys, UdpSocket ServerConn,
                       launcherState& state, interfaceAddr intfaddr, Chan<bool>& done) {
  (void)state.searchStart->Receive();
  SenderExit exitActions(ServerConn, done);

  auto dst = GetDiscoverTarget(ServerConn);
  if (!dst) {
    WriteOut("No discover target for: " + LocalText(ServerConn) + "\n");
    return;
  }
  // The sender never looks at a reply's control data, so its reads take none.
  DatagramReader reader(ServerConn, REPLY_READ_BATCH, RECEIVE_BUFFER_SIZE, 0);
  Chan<bool> launchFinishedCh;
  int64_t pendingLaunches = 0;
  int64_t nAttempts = 0;
  const bool v4 = intfaddr.addr.Is4Form();
  (void)ServerConn.EnablePacketInfo(v4);
  const std::string localText = LocalText(ServerConn);
  // A probe's local end: the socket's IP and zone, port 0 (22092 is the socket's own).
  Endpoint rxIntfAddr;
  if (auto local = ServerConn.LocalAddr(); local.ok()) {
    rxIntfAddr.ip = local.value().ip;
    rxIntfAddr.zone = local.value().zone;
  }
  // Probes of the replies judged since the last hand-over: handed over together when no reply
  // is left waiting in the socket (before a read would wait) or when PROBE_HANDOVER_MAX are held,
  // so the network side stays out of the way while a burst is drained.
  std::vector<ProbeTarget> probes;
  probes.reserve(PROBE_HANDOVER_MAX);
  const std::function<void()> handOver = [&] {
    StartProbes(probes, state, launchFinishedCh);
    probes.clear();
  };
  const auto request =
      std::span(reinterpret_cast<const uint8_t*>(FIND_REQUEST.data()), FIND_REQUEST.size());
  const std::chrono::milliseconds window{readWindowMs.load()};

  while (nAttempts < nTrys) {
    std::vector<uint8_t> oob = MarshalPacketInfo(v4, intfaddr.addr, intfaddr.intf_num);
    if (bVerbose) {
      WriteOut("Sending discover via if:" + std::to_string(intfaddr.intf_num) + " - " +
               intfaddr.addr.String() + "\n");
      WriteOut("destination: " + dst->String() + "\n");
    }
    (void)ServerConn.WriteMsg(request, oob, *dst);
    (void)ServerConn.SetReadDeadline(std::chrono::steady_clock::now() + window);
    while (!state.bHostFound.load()) {
      auto read = reader.Read(handOver);
      if (!read.ok()) {
        if (bVerbose) Println("Error on received response: ", read.error());
        break;
      }
      const DatagramBatch::Slot& d = *read.value();
      if (bVerbose) Println("Received response from: ", d.from);
      switch (ClassifyResponse(d.data)) {
        case ReplyKind::kCurrentDevice:
          probes.push_back({d.from, rxIntfAddr});
          pendingLaunches++;
          if (probes.size() >= PROBE_HANDOVER_MAX) handOver();
          break;
        case ReplyKind::kOlderDevice:
          if (bInfo || bVerbose)
            Println("Found older device: ", d.from.ip, " - unable to talk to it");
          break;
        case ReplyKind::kIgnored:
          break;
      }
      if (bVerbose) Println("Looking for more responses on: ", localText);
    }
    handOver();
    if (state.bHostFound.load()) {
      WriteOut("Host found\n");
      break;
    }
    if (bVerbose) Println("Timed out on attempt ", nAttempts + 1);
    nAttempts++;
  }
  for (int64_t i = 0; i < pendingLaunches; i++) launchFinishedCh.Receive();
}

}  // namespace vk
