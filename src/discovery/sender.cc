#include "discovery/sender.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "discovery/protocol.h"

namespace vk {

Sender::Sender(UdpSocket socket, SearchAddress searchAddress, std::optional<Endpoint> target,
               int64_t attempts, std::chrono::milliseconds window, const bool& pageChosen,
               SocketTools given)
    : DiscoverySocket(std::move(socket), given),
      searchAddress_(std::move(searchAddress)),
      target_(std::move(target)),
      attempts_(attempts),
      window_(window),
      pageChosen_(pageChosen) {}

void Sender::Start() {
  if (!target_) {
    tools.console.Out("No discover target for: " + LocalText() + "\n");
    Close();
    return;
  }
  if (attempts_ <= 0) {
    SetUpReader();
    FinishReads();
    return;
  }
  Send();
}

// Its reader is set up at the socket's first read, not before its first send: a search's last
// find request then waits for no other socket's set-up, and a socket that gets no reply needs
// little.
void Sender::SetUpReader() {
  if (reader) return;
  (void)conn.EnablePacketInfo(FamilyOf(searchAddress_.addr));
  if (auto local = conn.LocalAddr(); local.ok()) {
    probeLocalEnd_.ip = local.value().ip;
    probeLocalEnd_.zone = local.value().zone;
  }
  // One deadline per attempt covers all its reads; a sender stops reading once a page is
  // chosen, and never looks at a reply's packet information.
  ReplyReadPolicy policy;
  policy.stopBeforeRead = &pageChosen_;
  policy.windowLines = true;
  policy.probeTarget = [this](const Endpoint& from) {
    return ProbeTarget{from, probeLocalEnd_, searchAddress_.interfaceIndex};
  };
  reader = std::make_unique<ReplyReader>(conn, std::move(policy), tools.flags, tools.console,
                                          tools.startProbes, *this);
}

// One attempt's find request; its read then waits.
void Sender::Send() {
  const auto request =
      std::span(reinterpret_cast<const uint8_t*>(kFindRequest.data()), kFindRequest.size());
  std::vector<uint8_t> oob = MarshalPacketInfo(FamilyOf(searchAddress_.addr), searchAddress_.addr,
                                               searchAddress_.interfaceIndex);
  if (tools.flags.verbose) {
    tools.console.Out("Sending discover via if:" + std::to_string(searchAddress_.interfaceIndex) +
                       " - " + searchAddress_.addr.String() + "\n");
    tools.console.Out("destination: " + target_->String() + "\n");
  }
  (void)conn.WriteMsg(request, oob, *target_);
  findRequests_++;
  deadline = tools.clock.Now() + window_;
  phase = Phase::kReading;
  // A page already chosen ends the attempt before its first read.
  if (pageChosen_) {
    SetUpReader();
    EndAttempt();
  }
}

// Reads what waits on the socket until the attempt's deadline; at the end of its window, the
// next attempt or the end. A read that was waiting goes on: the stop flag is tested before
// further reads only.
void Sender::ReadReady() {
  SetUpReader();
  if (!reader->ReadWaiting(deadline, tools.clock)) return;
  EndAttempt();
}

void Sender::ReadTimedOut() {
  SetUpReader();
  reader->TimedOut();
  EndAttempt();
}

void Sender::ReadFailed(const Error& waitError) {
  SetUpReader();
  reader->EndWindow(conn.ReadError(waitError.text));
  EndAttempt();
}

void Sender::EndAttempt() {
  if (pageChosen_) {
    tools.console.Out("Host found\n");
    FinishReads();
    return;
  }
  if (tools.flags.verbose) tools.console.Println("Timed out on attempt ", attemptsEnded_ + 1);
  attemptsEnded_++;
  if (attemptsEnded_ < attempts_) {
    Send();
  } else {
    FinishReads();
  }
}

FailedProbe Sender::Failure(const ProbeTarget& probe, const ProbeOutcome& outcome) const {
  return FailedProbe{.device = probe.addr,
                     .searchAddress = searchAddress_,
                     .interfaceIndex = searchAddress_.interfaceIndex,
                     .outcome = outcome};
}

// The socket's two exit actions in their fixed order: close the socket, then be done.
void Sender::Close() {
  (void)conn.Close();
  DiscoverySocket::Close();
}

}  // namespace vk
