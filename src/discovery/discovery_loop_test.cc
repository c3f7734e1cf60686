#include "discovery/discovery_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "discovery/protocol.h"
#include "platform/netif.h"
#include "testing/captured_console.h"
#include "testing/datagram_wait.h"
#include "testing/fed_wait.h"
#include "testing/probe_recorder.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// What the probe of a device's reply does, in place of the network side.
enum class ProbeRun {
  kEnds,         // ends at once without an answer; no page is chosen
  kChoosesPage,  // ends at once with an answer: its page is chosen
  kHeld,         // runs until the test has looked at the sockets that wait for it
};

struct SocketCase {
  bool answers = false;  // its device answers every find request as a current device
  bool target = true;    // its find request has somewhere to go
  // Its lines in order, by kind: send, dest, recv, more, timeout (the read at its deadline),
  // attempt1, attempt2 (the attempt's end), found, notarget, start (its "starting socket").
  std::vector<std::string> lines;
  int requests = 0;  // the find requests its device gets
};

struct SenderCase {
  const char* name;
  int64_t attempts;
  std::chrono::milliseconds window;
  ProbeRun probe;
  std::vector<SocketCase> sockets;
  // A page was chosen before the senders started: from a reply that waited at the listener.
  bool foundBeforeStart = false;
  // When the search has its outcome, counted from its start (not for a held probe's case).
  std::optional<std::chrono::milliseconds> outcomeAt;
};

// Whether a socket could be bound to local now: false while a socket holds it.
bool Bindable(const Endpoint& local) {
  auto s = UdpSocket::Open(local, {});
  if (!s.ok()) return false;
  (void)s.value().Close();
  return true;
}

// Runs loop's turns for span of wait's clock, or until the search has its outcome; true once it
// has.
bool RunFor(DiscoveryLoop& loop, testing::FedWait& wait, std::chrono::milliseconds span) {
  const auto end = wait.Now() + span;
  while (!loop.Outcome() && wait.Now() < end) loop.Turn(end);
  return loop.Outcome().has_value();
}

// A device on loopback: counts the find requests that reach it and, when it answers, replies to
// each as a current device, when the loop's wait lets it serve.
class Device {
 public:
  explicit Device(bool answers) : answers_(answers) {
    auto s = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
    EXPECT_TRUE(s.ok());
    socket = std::move(s.value());
    addr = socket.LocalAddr().value();
  }

  // Takes the find requests waiting and answers them; true when it answered any.
  bool Serve() {
    DatagramBatch batch(8, 64, 0);
    bool answered = false;
    do {
      if (socket.ReadBatch(batch)) return answered;
      for (size_t i = 0; i < batch.size(); i++) {
        requests++;
        if (!answers_) continue;
        (void)ReplyTo(batch[i].from);
        answered = true;
      }
    } while (batch.size() > 0);
    return answered;
  }

  // Sends a current device's reply to to.
  Status ReplyTo(const Endpoint& to) {
    const std::string reply = std::string(150, 'c') + std::string(kReplyMarker);
    return socket.WriteMsg(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
                           {}, to);
  }

  UdpSocket socket;
  Endpoint addr;
  int requests = 0;  // find requests received

 private:
  const bool answers_;
};

// The devices serve every find request that the search has sent so far (each reaches its device
// within moments of its send, waited for in real time); true when one answered.
bool ServeRequests(std::vector<std::unique_ptr<Device>>& devices, int64_t findRequests) {
  SocketWait real;
  std::vector<SocketWatch> watches;
  for (const auto& d : devices) watches.push_back(ReadableWatch(d->socket));
  const auto limit = real.Now() + 10s;
  bool answered = false;
  for (;;) {
    int64_t received = 0;
    for (const auto& d : devices) {
      answered = d->Serve() || answered;
      received += d->requests;
    }
    if (received >= findRequests || real.Now() >= limit) return answered;
    std::vector<uint8_t> events;
    (void)real.Wait(watches, limit, events);
  }
}

// The lines of socket i (bound to local, sending to device) for the kinds of a case.
std::vector<std::string> WantedLines(const SocketCase& c, size_t i, const Endpoint& local,
                                     const Endpoint& device) {
  const std::string ip = local.ip.String();
  const std::map<std::string, std::string> text = {
      {"send", "Sending discover via if:0 - " + ip},
      {"dest", "destination: " + device.String()},
      {"recv", "Received response from:  " + device.String()},
      {"more", "Looking for more responses on:  " + local.String()},
      {"timeout", "Error on received response:  read udp " + local.String() + ": i/o timeout"},
      {"attempt1", "Timed out on attempt  1"},
      {"attempt2", "Timed out on attempt  2"},
      {"found", "Host found"},
      {"notarget", "No discover target for: " + local.String()},
      {"start", "starting socket: " + std::to_string(i)},
  };
  std::vector<std::string> out;
  for (const std::string& kind : c.lines) out.push_back(text.at(kind));
  return out;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Splits the console's lines by socket: a line that names a socket's address or its device's
// belongs to it; one that names none (an attempt's end) to the socket of the line before it,
// whose read has just ended.
std::vector<std::vector<std::string>> LinesBySocket(const std::vector<std::string>& writes,
                                                    const std::vector<Endpoint>& locals,
                                                    const std::vector<Endpoint>& devices) {
  std::vector<std::vector<std::string>> out(locals.size());
  int last = -1;
  for (std::string line : writes) {
    if (EndsWith(line, "\n")) line.pop_back();
    for (size_t i = 0; i < locals.size(); i++) {
      const std::string local = locals[i].String();
      if (EndsWith(line, " " + locals[i].ip.String()) || EndsWith(line, " " + local) ||
          EndsWith(line, " " + devices[i].String()) ||
          line.find(" udp " + local + ":") != std::string::npos) {
        last = static_cast<int>(i);
      }
    }
    if (last >= 0) out[last].push_back(line);
  }
  return out;
}

TEST(DiscoveryLoopTest, EverySocketSendsReadsAndIsDoneOnItsOwn) {
  // Every window is a run's own five seconds: the loop's clock is fed.
  const auto window = kAttemptReadWindow;
  const std::vector<SenderCase> cases = {
      {"one of three answers and its page is chosen",
       1,
       window,
       ProbeRun::kChoosesPage,
       {
           // The reads under way when the page is chosen end at their deadlines.
           {false, true, {"send", "dest", "start", "timeout", "found"}, 1},
           {false, true, {"send", "dest", "start", "timeout", "found"}, 1},
           {true, true, {"send", "dest", "start", "recv", "more", "timeout", "found"}, 1},
       },
       false,
       window},
      {"none answers",
       2,
       window,
       ProbeRun::kEnds,
       {
           {false,
            true,
            {"send", "dest", "start", "timeout", "attempt1", "send", "dest", "timeout", "attempt2"},
            2},
           {false,
            true,
            {"send", "dest", "start", "timeout", "attempt1", "send", "dest", "timeout", "attempt2"},
            2},
       },
       false,
       2 * window},
      {"a page chosen before the senders start: each sends, then stops before its first read",
       2,
       window,
       ProbeRun::kChoosesPage,
       {
           {true, true, {"send", "dest", "found", "start"}, 1},
           {false, true, {"send", "dest", "found", "start"}, 1},
       },
       true,
       0ms},
      {"no attempts: nothing is sent and nothing waits",
       0,
       window,
       ProbeRun::kEnds,
       {{false, true, {}, 0}, {true, true, {}, 0}, {false, true, {}, 0}},
       false,
       0ms},
      {"a probe running at the window's end keeps its socket open, and only its socket",
       1,
       window,
       ProbeRun::kHeld,
       {
           {true, true, {"send", "dest", "start", "recv", "more", "timeout", "attempt1"}, 1},
           {false, true, {"send", "dest", "start", "timeout", "attempt1"}, 1},
       },
       false,
       std::nullopt},
      {"a socket without a target says so and ends",
       1,
       window,
       ProbeRun::kEnds,
       {{false, false, {"notarget", "start"}, 0},
        {false, true, {"send", "dest", "start", "timeout", "attempt1"}, 1}},
       false,
       window},
  };
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProbeRecorder recorder;
    testing::CapturedConsole out;
    std::vector<std::pair<ProbeSink*, ProbeTarget>> held;
    std::vector<std::string> opened;
    SearchSettings settings{.attempts = c.attempts,
                            .attemptReadWindow = c.window,
                            .openPage = [&](const std::string& page) -> Status {
                              opened.push_back(page);
                              return std::nullopt;
                            }};
    recorder.SetOnProbe([&](ProbeSink& sink, const ProbeTarget& t) {
      switch (c.probe) {
        case ProbeRun::kEnds:
          sink.Ended(t, testing::ProbeRecorder::Unanswered());
          break;
        case ProbeRun::kChoosesPage:
          sink.Ended(t, 200);
          break;
        case ProbeRun::kHeld:
          held.push_back({&sink, t});
          break;
      }
    });

    std::vector<std::unique_ptr<Device>> devices;
    std::vector<Endpoint> locals, deviceAddrs;
    std::vector<SenderSocket> sockets;
    for (size_t i = 0; i < c.sockets.size(); i++) {
      // A loopback address of its own per socket, so that its lines name it.
      const IPAddr ip = IPAddr::V4(127, 0, 0, static_cast<uint8_t>(i + 1));
      auto conn = UdpSocket::Open(Endpoint{ip, 0, ""}, {});
      ASSERT_TRUE(conn.ok()) << conn.error().text;
      locals.push_back(conn.value().LocalAddr().value());
      devices.push_back(std::make_unique<Device>(c.sockets[i].answers));
      deviceAddrs.push_back(devices.back()->addr);
      sockets.push_back({std::move(conn.value()), SearchAddress{ip, "", 0},
                         c.sockets[i].target ? std::optional(devices.back()->addr) : std::nullopt});
    }
    // The listener of a page chosen before the senders start, with a current device's reply
    // waiting; its lines name neither a socket nor its device.
    std::optional<UdpSocket> listener;
    if (c.foundBeforeStart) {
      auto l = UdpSocket::Open(*ResolveUDPAddr("127.0.0.200:0"), {});
      ASSERT_TRUE(l.ok());
      Device early(true);
      ASSERT_FALSE(early.ReplyTo(l.value().LocalAddr().value()));
      ASSERT_FALSE(testing::WaitForDatagram(l.value(), std::chrono::steady_clock::now() + 10s));
      listener = std::move(l.value());
    }
    testing::FedWait wait;
    DiscoveryLoop loop(std::move(sockets), std::move(listener), std::move(settings),
                       RunFlags{.verbose = true}, out.AsConsole(), recorder.AsStarter(), nullptr,
                       wait);
    wait.SetBeforeWait([&] { return ServeRequests(devices, loop.Tallies().findRequests); });
    const auto start = wait.Now();
    loop.Start();
    if (c.probe == ProbeRun::kHeld) {
      // Every socket without a probe is done after its window; the one whose probe runs stays,
      // and the search waits for it.
      size_t answering = 0;
      for (const SocketCase& s : c.sockets) answering += s.answers ? 1 : 0;
      EXPECT_FALSE(RunFor(loop, wait, 3 * c.window)) << "every socket was done while a probe ran";
      for (size_t i = 0; i < c.sockets.size(); i++) {
        EXPECT_EQ(Bindable(locals[i]), !c.sockets[i].answers) << locals[i].String();
      }
      EXPECT_EQ(held.size(), answering);
      for (auto& [sink, target] : held) sink->Ended(target, testing::ProbeRecorder::Unanswered());
    }
    ASSERT_TRUE(RunFor(loop, wait, 1h)) << "a socket was never done";
    EXPECT_EQ(std::holds_alternative<PageOpened>(*loop.Outcome()), loop.PageChosen());
    EXPECT_EQ(opened.size(), c.probe == ProbeRun::kChoosesPage ? 1u : 0u);
    if (c.outcomeAt) {
      EXPECT_EQ(wait.Now() - start, *c.outcomeAt);
    }

    const auto bySocket = LinesBySocket(out.Writes(), locals, deviceAddrs);
    std::vector<std::pair<Endpoint, Endpoint>> wantProbes;
    for (size_t i = 0; i < c.sockets.size(); i++) {
      SCOPED_TRACE(locals[i].String());
      EXPECT_EQ(bySocket[i], WantedLines(c.sockets[i], i, locals[i], deviceAddrs[i])) << out.Text();
      (void)devices[i]->Serve();
      EXPECT_EQ(devices[i]->requests, c.sockets[i].requests);
      EXPECT_TRUE(Bindable(locals[i])) << "the socket is closed when it is done";
      if (c.sockets[i].answers && c.sockets[i].requests > 0 && !c.foundBeforeStart) {
        wantProbes.push_back({deviceAddrs[i], Endpoint{locals[i].ip, 0, ""}});
      }
    }
    auto probes = recorder.Probes();
    // The listener's probe, of the page chosen before the senders started, came first.
    if (c.foundBeforeStart && !probes.empty()) probes.erase(probes.begin());
    EXPECT_EQ(probes, wantProbes);
    EXPECT_EQ(loop.Tallies().findRequests, [&] {
      int64_t n = 0;
      for (const SocketCase& s : c.sockets) n += s.requests;
      return n;
    }());
    EXPECT_EQ(out.ErrText(), "");
  }
}

// The index of the interface that holds 127.0.0.1 (0: none found).
int LoopbackIndex() {
  auto list = ListInterfaces();
  if (!list.ok()) return 0;
  for (const Interface& intf : list.value()) {
    if (!intf.addrs.ok()) continue;
    for (const ListedAddress& a : intf.addrs.value()) {
      if (a.ip == IPAddr::V4(127, 0, 0, 1)) return intf.index;
    }
  }
  return 0;
}

// Each socket keeps its probes that failed, with where the reply came in; with -i what the
// probes tell never opens a page.
TEST(DiscoveryLoopTest, FailedProbesAreKeptAndInfoOpensNoPage) {
  for (const bool info : {false, true}) {
    SCOPED_TRACE(info ? "-i" : "no -i");
    testing::ProbeRecorder recorder;
    testing::CapturedConsole out;
    std::vector<std::string> opened;
    // The first sender's device is refused, the second's answers, the listener's is refused.
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<SenderSocket> sockets;
    // A find request's packet information must name a real interface: loopback's.
    const int loopback = LoopbackIndex();
    for (int i = 0; i < 2; i++) {
      const IPAddr ip = IPAddr::V4(127, 0, 0, static_cast<uint8_t>(i + 1));
      auto conn = UdpSocket::Open(Endpoint{ip, 0, ""}, {});
      ASSERT_TRUE(conn.ok()) << conn.error().text;
      devices.push_back(std::make_unique<Device>(true));
      sockets.push_back(
          {std::move(conn.value()), SearchAddress{ip, "", loopback}, devices.back()->addr});
    }
    const Endpoint answering = devices[1]->addr;
    recorder.SetOnProbe([&](ProbeSink& sink, const ProbeTarget& t) {
      if (t.addr == answering) {
        sink.Ended(t, 200);
      } else {
        sink.Ended(t, ProbeOutcome(Error{"refused"}, FailureKind::kRefused));
      }
    });
    auto l = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
    ASSERT_TRUE(l.ok());
    // Packet information names the reply's interface; asked for before the reply is queued.
    (void)l.value().EnablePacketInfo(IpFamily::kV4);
    Device early(true);
    ASSERT_FALSE(early.ReplyTo(l.value().LocalAddr().value()));
    ASSERT_FALSE(testing::WaitForDatagram(l.value(), std::chrono::steady_clock::now() + 10s));
    testing::FedWait wait;
    DiscoveryLoop loop(std::move(sockets), std::move(l.value()),
                       SearchSettings{.attempts = 1,
                                      .attemptReadWindow = kAttemptReadWindow,
                                      .openPage = [&](const std::string& page) -> Status {
                                        opened.push_back(page);
                                        return std::nullopt;
                                      }},
                       RunFlags{.info = info}, out.AsConsole(), recorder.AsStarter(), nullptr,
                       wait);
    wait.SetBeforeWait([&] { return ServeRequests(devices, loop.Tallies().findRequests); });
    loop.Start();
    ASSERT_TRUE(RunFor(loop, wait, 1h)) << "a socket was never done";
    if (!info) {
      EXPECT_EQ(opened,
                std::vector<std::string>{"http://" + answering.String() + "/DISCOVER.html"});
      EXPECT_TRUE(std::holds_alternative<PageOpened>(*loop.Outcome()));
      continue;
    }
    EXPECT_TRUE(opened.empty()) << "a page was offered with -i";
    const NoneFound* none = std::get_if<NoneFound>(&*loop.Outcome());
    ASSERT_NE(none, nullptr);
    ASSERT_EQ(none->failedProbes.size(), 2u);
    const FailedProbe& sender = none->failedProbes[0];
    EXPECT_EQ(sender.device, devices[0]->addr);
    ASSERT_TRUE(sender.searchAddress.has_value());
    EXPECT_EQ(sender.searchAddress->addr, IPAddr::V4(127, 0, 0, 1));
    EXPECT_EQ(sender.interfaceIndex, loopback);
    EXPECT_EQ(sender.outcome.kind, FailureKind::kRefused);
    EXPECT_EQ(sender.outcome.result.error().text, "refused");
    const FailedProbe& listened = none->failedProbes[1];
    EXPECT_EQ(listened.device, early.addr);
    EXPECT_FALSE(listened.searchAddress.has_value());
#ifndef _WIN32
    // The interface of the reply's packet information: loopback's.
    EXPECT_EQ(listened.interfaceIndex, loopback);
#endif
  }
}

// Once a page is chosen, a sender whose window still runs ends it at its next reply: the read
// that wakes for it takes that reply and reads no further, and the sender is done then, not at
// the end of its window.
TEST(DiscoveryLoopTest, AReplyAfterTheChoiceEndsTheSendersReadAtOnce) {
  testing::ProbeRecorder recorder;
  testing::CapturedConsole out;
  std::vector<std::unique_ptr<Device>> devices;
  devices.push_back(std::make_unique<Device>(true));
  auto conn = UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});
  ASSERT_TRUE(conn.ok());
  const Endpoint local = conn.value().LocalAddr().value();
  std::vector<SenderSocket> sockets;
  sockets.push_back({std::move(conn.value()), SearchAddress{local.ip, "", 0}, devices[0]->addr});
  std::optional<std::pair<ProbeSink*, ProbeTarget>> held;
  recorder.SetOnProbe([&](ProbeSink& sink, const ProbeTarget& t) {
    if (!held) {
      held.emplace(&sink, t);
    } else {
      sink.Ended(t, testing::ProbeRecorder::Unanswered());
    }
  });
  std::vector<std::string> opened;
  testing::FedWait wait;
  DiscoveryLoop loop(std::move(sockets), std::nullopt,
                     SearchSettings{.attempts = 1,
                                    .attemptReadWindow = kAttemptReadWindow,
                                    .openPage = [&](const std::string& page) -> Status {
                                      opened.push_back(page);
                                      return std::nullopt;
                                    }},
                     RunFlags{}, out.AsConsole(), recorder.AsStarter(), nullptr, wait);
  bool lateReplySent = false;
  wait.SetBeforeWait([&] {
    const bool answered = ServeRequests(devices, loop.Tallies().findRequests);
    return answered || (lateReplySent && loop.Tallies().datagramsSeen < 2);
  });
  const auto start = wait.Now();
  loop.Start();
  while (!held && wait.Now() < start + kAttemptReadWindow) loop.Turn();
  ASSERT_TRUE(held.has_value()) << "the device's reply started no probe";
  // Its probe answers a second into the window: its page is chosen.
  RunFor(loop, wait, 1s);
  held->first->Ended(held->second, 200);
  loop.Turn(wait.Now());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_FALSE(loop.Outcome().has_value()) << "the sender was done while its window ran";
  const auto chosenAt = wait.Now();
  // The device answers once more, within the window.
  ASSERT_FALSE(devices[0]->ReplyTo(local));
  lateReplySent = true;
  ASSERT_TRUE(RunFor(loop, wait, 1h));
  EXPECT_TRUE(std::holds_alternative<PageOpened>(*loop.Outcome()));
  EXPECT_LT(wait.Now() - chosenAt, 1ms) << "the read ran on to the end of its window";
  EXPECT_EQ(out.Text(), "Host found\n");
  EXPECT_EQ(recorder.Probes().size(), 2u) << "the late reply is judged all the same";
}

}  // namespace
}  // namespace vk
