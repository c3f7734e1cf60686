#include "probe/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <vector>

#include "common/console.h"
#include "probe/base_address.h"
#include "probe/engine.h"
#include "probe/report.h"
#include "testing/engine_runner.h"
#include "testing/fake_http_server.h"

#ifdef _WIN32
// After winsock2.h (through the fake server), which must come before windows.h.
#include <windows.h>
// After windows.h, which it builds on.
#include <tlhelp32.h>
#else
#include <fstream>
#endif

namespace vk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vk::testing::FakeHttpServer;
using vk::testing::FakeReply;

const FakeReply kOk{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};

Endpoint Loop4(int port) {
  return Endpoint{IPAddr::V4(127, 0, 0, 1), port, ""};
}

// A loopback port with nothing listening on it: that of a server that has just gone.
int ClosedPort() {
  FakeHttpServer gone("127.0.0.1", 0, kOk);
  EXPECT_TRUE(gone.ok());
  return gone.port();
}

// The threads this process has now; -1 when they cannot be counted.
int ThreadCount() {
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int n = 0;
  for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) n++;
  }
  CloseHandle(snap);
  return n;
#else
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
#endif
}

// Threads the system may start in a process on its own while probes run (Windows' thread-pool
// and loader workers come and go); a probe engine with a thread per probe would add hundreds.
#ifdef _WIN32
constexpr int kSystemThreads = 4;
#else
constexpr int kSystemThreads = 0;
#endif

// Sets a variable of the process environment; on Windows an empty value deletes it instead.
void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// Deletes a variable of the process environment.
void UnsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// One piece of news a probe told: its start or its end, with the device's page address.
struct Told {
  std::string page;
  bool ended = false;
  bool answered = false;  // an end with an HTTP answer
};

// What the probes tell, kept in order for the test to take, and their ends counted.
class NewsRecord final : public ProbeSink {
 public:
  void Started(const ProbeTarget& t) override {
    told_.push_back({PageAddress(BaseAddress(t.addr))});
  }
  void Ended(const ProbeTarget& t, const ProbeOutcome& outcome) override {
    told_.push_back({PageAddress(BaseAddress(t.addr)), true, outcome.ok()});
    if (!outcome.ok()) failed.push_back({t, outcome});
    endsUntaken_++;
  }
  std::string InfoCause(const ProbeTarget&, const ProbeOutcome&) override { return infoCause; }

  // The oldest news not taken yet, if any.
  std::optional<Told> TryReceive() {
    if (told_.empty()) return std::nullopt;
    Told news = told_.front();
    told_.pop_front();
    return news;
  }

  // Takes an end not taken yet, if one was told.
  bool TakeEnd() {
    if (endsUntaken_ == 0) return false;
    endsUntaken_--;
    return true;
  }

  // The probes that ended without an answer, in the order they ended.
  struct Failed {
    ProbeTarget target;
    ProbeOutcome outcome;
  };
  std::vector<Failed> failed;
  // What the -i line of a failed probe gets after its reason.
  std::string infoCause;

 private:
  std::deque<Told> told_;
  int endsUntaken_ = 0;
};

// Two socket errors as a failure line words them, the same on every platform.
const std::string kRefusedText = "Connection refused";
const std::string kAddressNotAvailableText = "Cannot assign requested address";

// The proxy variables of the process environment that the probe or the HTTP library would read.
const char* const kProxyVars[] = {"HTTP_PROXY",     "http_proxy", "HTTPS_PROXY",
                                  "https_proxy",    "NO_PROXY",   "no_proxy",
                                  "REQUEST_METHOD", "ALL_PROXY",  "all_proxy"};

// Captures the console and runs probes one at a time with shortened limits and the proxy
// variables env_ (none unless a test sets them), checking that each sends exactly one completion
// message.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProbeGlobalInit();
    console = Console([this](std::string_view t) { out_ += t; }, WriteErr);
    settings_.overall = 3000ms;
  }

  void TearDown() override {
    if (savedEnv_) {
      for (const char* v : kProxyVars) UnsetEnv(v);
      for (auto& [k, v] : *savedEnv_) SetEnv(k.c_str(), v);
    }
  }

  // Starts the probes of targets with one hand-over, as a socket's reader does for a burst of
  // replies.
  void LaunchBatch(std::span<const ProbeTarget> targets) {
    StartProbes(targets, probeNews, runner_.Engine(), flags, console, settings_, env_);
  }

  // Starts the probe of one device, as a socket's reader does for a reply that came alone.
  void Launch(const Endpoint& addr, const Endpoint& local = {}) {
    const ProbeTarget target{addr, local};
    LaunchBatch(std::span(&target, 1));
  }

  void Probe(const Endpoint& addr, const Endpoint& local = {}) {
    Launch(addr, local);
    AwaitOneCompletion();
  }

  void Probe(const ProbeTarget& target) {
    LaunchBatch(std::span(&target, 1));
    AwaitOneCompletion();
  }

  // Probes as a run does, with the run's limits and the proxy variables of the process
  // environment.
  void ProbeAsTheRunDoes(const Endpoint& addr, const Endpoint& local = {}) {
    const ProbeTarget target{addr, local};
    StartProbes(std::span(&target, 1), probeNews, runner_.Engine(), flags, console);
    AwaitOneCompletion();
  }

  // Makes vars the only proxy variables of the process environment until the test ends. The HTTP
  // library reads the environment once, when the first engine sets it up.
  void SetProcessProxyVars(const std::map<std::string, std::string>& vars) {
    if (!savedEnv_) {
      savedEnv_.emplace();
      for (const char* v : kProxyVars) {
        if (const char* old = std::getenv(v)) (*savedEnv_)[v] = old;
      }
    }
    for (const char* v : kProxyVars) UnsetEnv(v);
    for (const auto& [k, v] : vars) SetEnv(k.c_str(), v);
  }

  // Runs one probe; returns the page of the probe's end that it told, if any.
  std::optional<std::string> ProbeWithReceiver(const Endpoint& addr, const Endpoint& local = {}) {
    Probe(addr, local);
    while (auto news = probeNews.TryReceive()) {
      if (news->ended) return news->answered ? std::optional(news->page) : std::nullopt;
    }
    return std::nullopt;
  }

  // Runs the probes until one more has ended; false when none ends within a minute.
  bool AwaitEnd() {
    return runner_.RunUntil([this] { return probeNews.TakeEnd(); });
  }

  // Runs the probes a moment longer: a second completion message would come in it.
  void RunAMoment() { runner_.RunFor(20ms); }

  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(out_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  void SetOverall(std::chrono::milliseconds overall) { settings_.overall = overall; }

  // The proxy variables of the probes a test starts; a table, as ProxyEnv::From takes one.
  void SetProxyVars(const std::map<std::string, std::string>& vars) {
    env_ = ProxyEnv::From([&](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    });
  }

  RunFlags flags;
  Console console;
  NewsRecord probeNews;

 private:
  void AwaitOneCompletion() {
    EXPECT_TRUE(AwaitEnd());
    // A second completion message would come right after the first.
    RunAMoment();
    EXPECT_FALSE(probeNews.TakeEnd()) << "more than one completion message";
  }

  testing::EngineRunner runner_;

  ProbeSettings settings_;
  ProxyEnv env_;
  std::optional<std::map<std::string, std::string>> savedEnv_;
  std::string out_;
};

TEST(BaseAddressTest, Forms) {
  struct {
    Endpoint addr;
    const char* want;
  } cases[] = {
      {Endpoint{IPAddr::V4(198, 51, 100, 7), 22091, ""}, "http://198.51.100.7:22091"},
      {Endpoint{IPAddr::V4(198, 51, 100, 7), 40001, ""}, "http://198.51.100.7:40001"},
      {Endpoint{IPAddr::V4Mapped(198, 51, 100, 7), 5000, "eth0"}, "http://198.51.100.7:5000"},
      {Endpoint{*IPAddr::Parse("fe80::1"), 40001, "eth0"}, "http://[fe80::1]:22091"},
      {Endpoint{*IPAddr::Parse("2001:db8::7"), 22091, ""}, "http://[2001:db8::7]:22091"},
      {Endpoint{*IPAddr::Parse("::1"), 1, ""}, "http://[::1]:22091"},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseAddress(c.addr), c.want) << c.addr.String();
}

TEST_F(ProbeTest, AnyStatusCountsAsFound) {
  for (const char* status : {"200 OK", "404 Not Found", "500 Internal Server Error"}) {
    FakeHttpServer server("127.0.0.1", 0,
                          FakeReply{std::string("HTTP/1.1 ") + status + "\r\n\r\n"});
    ASSERT_TRUE(server.ok());
    flags.info = true;
    Probe(Loop4(server.port()));
    EXPECT_EQ(server.Requests().size(), 1u) << status;
  }
  EXPECT_THAT(Lines(),
              ElementsAre("Found device:        127.0.0.1", "Found device:        127.0.0.1",
                          "Found device:        127.0.0.1"));
}

TEST_F(ProbeTest, RequestIsAPlainGetOfTheRoot) {
  FakeHttpServer server("127.0.0.1", 0, kOk);
  ASSERT_TRUE(server.ok());
  Probe(Loop4(server.port()));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0], StartsWith("GET / HTTP/1.1\r\n"));
  EXPECT_THAT(reqs[0], HasSubstr("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"));
  EXPECT_THAT(reqs[0], ::testing::Not(HasSubstr("User-Agent")));
  EXPECT_THAT(reqs[0], ::testing::Not(HasSubstr("Cookie")));
}

TEST_F(ProbeTest, OfferCarriesPageWithTheReplysSourcePort) {
  FakeHttpServer server("127.0.0.1", 0, kOk);
  ASSERT_TRUE(server.ok());
  ASSERT_NE(server.port(), kVkidPort);
  auto got = ProbeWithReceiver(Loop4(server.port()));
  EXPECT_EQ(got, "http://127.0.0.1:" + std::to_string(server.port()) + "/DISCOVER.html");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ProbeTest, MappedSourceIsTreatedAsIPv4) {
  FakeHttpServer server("127.0.0.1", 0, kOk);
  ASSERT_TRUE(server.ok());
  Endpoint mapped{IPAddr::V4Mapped(127, 0, 0, 1), server.port(), ""};
  auto got = ProbeWithReceiver(mapped);
  EXPECT_EQ(got, "http://127.0.0.1:" + std::to_string(server.port()) + "/DISCOVER.html");
  flags.info = true;
  Probe(mapped);
  EXPECT_THAT(Lines(), ElementsAre("Found device:        127.0.0.1"));
}

TEST_F(ProbeTest, IPv6SourceUsesTheDiscoveryPortWithoutZone) {
  FakeHttpServer server("::1", kVkidPort, kOk);
  if (!server.ok()) GTEST_SKIP() << "[::1]:22091 not available; BaseAddressTest covers the form";
  Endpoint v6{*IPAddr::Parse("::1"), 40001, "lo"};
  auto got = ProbeWithReceiver(v6);
  EXPECT_EQ(got, "http://[::1]:22091/DISCOVER.html");
  flags.info = true;
  Probe(v6);
  EXPECT_THAT(Lines(), ElementsAre("Found device:        ::1"));
}

TEST_F(ProbeTest, ConsoleLinesByFlags) {
  FakeHttpServer server("127.0.0.1", 0, kOk);
  ASSERT_TRUE(server.ok());
  const int closed = ClosedPort();
  const std::string up = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string down = "http://127.0.0.1:" + std::to_string(closed);
  const std::string fail = "Found device:         127.0.0.1  - unable to talk to it: ";
  struct {
    bool info, verbose, reachable;
    std::vector<std::string> want;  // a failure line is matched up to its error text
  } cases[] = {
      {true, false, true, {"Found device:        127.0.0.1"}},
      {true, false, false, {fail}},
      {false, true, true, {"Attempting to connect to " + up}},
      {false, true, false, {"Attempting to connect to " + down, fail}},
      {true, true, true, {"Attempting to connect to " + up, "Found device:        127.0.0.1"}},
      {true, true, false, {"Attempting to connect to " + down, fail}},
      {false, false, true, {}},
      {false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "info=" << c.info << " verbose=" << c.verbose << " reachable=" << c.reachable);
    std::string out;
    console = Console([&](std::string_view t) { out += t; }, WriteErr);
    flags.info = c.info;
    flags.verbose = c.verbose;
    Probe(Loop4(c.reachable ? server.port() : closed));
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), c.want.size()) << out;
    for (size_t i = 0; i < lines.size(); i++) {
      if (c.want[i] == fail) {
        EXPECT_THAT(lines[i], StartsWith(fail));
        EXPECT_GT(lines[i].size(), fail.size());
      } else {
        EXPECT_EQ(lines[i], c.want[i]);
      }
    }
    // Whatever the flags, the probe tells of its start and, once, of its end, answered or not.
    std::vector<std::pair<bool, bool>> news;  // (ended, answered)
    while (auto n = probeNews.TryReceive()) news.push_back({n->ended, n->answered});
    const std::vector<std::pair<bool, bool>> wantNews = {{false, false}, {true, c.reachable}};
    EXPECT_EQ(news, wantNews);
  }
}

TEST_F(ProbeTest, ConnectFailureGivesTheSystemsReason) {
  flags.info = true;
  Probe(Loop4(ClosedPort()));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(kRefusedText));
}

// How an exchange failed comes from the library's code and the socket's error, whatever the
// library's words; only a failure is told, with the reply's interface, and only the -i line
// carries the cause that the sink gives back.
TEST_F(ProbeTest, FailureIsToldWithHowItFailed) {
  FakeHttpServer silent("127.0.0.1", 0, FakeReply{"", false});
  // Closes after a status line, before the head is complete.
  FakeHttpServer closing("127.0.0.1", 0, FakeReply{"HTTP/1.1 200 OK\r\n", true});
  FakeHttpServer answering("127.0.0.1", 0, kOk);
  ASSERT_TRUE(silent.ok() && closing.ok() && answering.ok());
  SetOverall(300ms);
  const struct {
    int port;
    FailureKind kind;  // kNone: answered, nothing told
  } cases[] = {
      {ClosedPort(), FailureKind::kRefused},
      {silent.port(), FailureKind::kTimedOut},
      {closing.port(), FailureKind::kReset},
      {answering.port(), FailureKind::kNone},
  };
  flags.info = true;
  probeNews.infoCause = " - the cause";
  for (const auto& c : cases) {
    probeNews.failed.clear();
    const ProbeTarget target{Loop4(c.port), {}, 7};
    Probe(target);
    if (c.kind == FailureKind::kNone) {
      EXPECT_TRUE(probeNews.failed.empty()) << c.port;
      continue;
    }
    ASSERT_EQ(probeNews.failed.size(), 1u) << c.port;
    const NewsRecord::Failed& f = probeNews.failed[0];
    EXPECT_EQ(f.outcome.kind, c.kind) << f.outcome.result.error().text;
    EXPECT_EQ(f.target.addr, Loop4(c.port));
    EXPECT_EQ(f.target.interfaceIndex, 7);
    EXPECT_FALSE(f.outcome.proxy.has_value());
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < 3; i++) EXPECT_THAT(lines[i], ::testing::EndsWith(" - the cause"));
  EXPECT_EQ(lines[3], "Found device:        127.0.0.1");

  // -v prints the failure line as it always has: the cause is for -i alone.
  flags = RunFlags{.verbose = true};
  Probe(Loop4(ClosedPort()));
  EXPECT_THAT(Lines().back(), ::testing::EndsWith("(" + kRefusedText + ")"));
}

TEST_F(ProbeTest, SilentDeviceFailsAtTheOverallLimit) {
  FakeHttpServer server("127.0.0.1", 0, FakeReply{"", false});
  ASSERT_TRUE(server.ok());
  SetOverall(300ms);
  flags.verbose = true;
  Probe(Loop4(server.port()));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The probe's own text, whichever phase the library was in and however it words that.
  EXPECT_EQ(lines[1],
            "Found device:         127.0.0.1  - unable to talk to it: Operation timed out after "
            "300 milliseconds");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ProbeTest, BodyIsNeverAwaited) {
  // Headers promise a body that never comes; waiting for it would run into the limit.
  FakeHttpServer server(
      "127.0.0.1", 0,
      FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nthe start", false});
  ASSERT_TRUE(server.ok());
  SetOverall(2000ms);
  flags.info = true;
  Probe(Loop4(server.port()));
  EXPECT_THAT(Lines(), ElementsAre("Found device:        127.0.0.1"));
}

TEST_F(ProbeTest, InterimAnswerIsNotTheResponse) {
  FakeHttpServer server("127.0.0.1", 0,
                        FakeReply{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n"});
  ASSERT_TRUE(server.ok());
  auto got = ProbeWithReceiver(Loop4(server.port()));
  EXPECT_TRUE(got.has_value());
}

TEST_F(ProbeTest, RedirectIsFollowedWithoutWaitingForItsBody) {
  FakeHttpServer target("127.0.0.1", 0, FakeReply{"HTTP/1.1 404 Not Found\r\n\r\n"});
  ASSERT_TRUE(target.ok());
  const std::string there = "http://127.0.0.1:" + std::to_string(target.port()) + "/there";
  FakeHttpServer server("127.0.0.1", 0, [&](const std::string& head) {
    if (head.starts_with("GET / ")) {
      // The promised body never comes; a client that drains it would hit the limit. The cookie
      // must not come back: the probe keeps none.
      return FakeReply{
          "HTTP/1.1 302 Found\r\nSet-Cookie: s=1\r\nLocation: /next\r\nContent-Length: 50\r\n\r\n",
          false};
    }
    return FakeReply{"HTTP/1.1 301 Moved\r\nLocation: " + there + "\r\n\r\n"};
  });
  ASSERT_TRUE(server.ok());
  SetOverall(2000ms);
  flags.info = true;
  Probe(Loop4(server.port()));
  EXPECT_THAT(Lines(), ElementsAre("Found device:        127.0.0.1"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[1], StartsWith("GET /next HTTP/1.1\r\n"));
  EXPECT_THAT(reqs[1], ::testing::Not(HasSubstr("Cookie")));
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_THAT(target.Requests()[0], StartsWith("GET /there HTTP/1.1\r\n"));
  EXPECT_THAT(target.Requests()[0], ::testing::Not(HasSubstr("Cookie")));
}

TEST_F(ProbeTest, RedirectLoopStopsAfterTenRequests) {
  FakeHttpServer server("127.0.0.1", 0, FakeReply{"HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n"});
  ASSERT_TRUE(server.ok());
  flags.info = true;
  Probe(Loop4(server.port()));
  EXPECT_THAT(Lines(), ElementsAre("Found device:         127.0.0.1  - unable to talk to it: "
                                   "stopped after 10 requests"));
  EXPECT_EQ(server.Requests().size(), 10u);
}

TEST_F(ProbeTest, RedirectToOtherSchemeIsRefused) {
  for (const char* loc : {"ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    FakeHttpServer server(
        "127.0.0.1", 0, FakeReply{std::string("HTTP/1.1 307 T\r\nLocation: ") + loc + "\r\n\r\n"});
    ASSERT_TRUE(server.ok());
    flags.info = true;
    Probe(Loop4(server.port()));
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("unable to talk to it: unsupported protocol scheme \"ftp\""));
  EXPECT_THAT(lines[1], HasSubstr("unable to talk to it: unsupported protocol scheme \"file\""));
}

TEST_F(ProbeTest, BindFailureTextIsTheBinds) {
  FakeHttpServer server("127.0.0.1", 0, kOk);
  ASSERT_TRUE(server.ok());
  flags.info = true;
  // 192.0.2.1 is a documentation address that no interface here holds.
  Probe(Loop4(server.port()), Endpoint{IPAddr::V4(192, 0, 2, 1), 0, ""});
  Probe(Loop4(server.port()), Endpoint{*IPAddr::Parse("::1"), 0, ""});
  EXPECT_THAT(Lines(),
              ElementsAre("Found device:         127.0.0.1  - unable to talk to it: bind "
                          "192.0.2.1:0: " +
                              kAddressNotAvailableText,
                          "Found device:         127.0.0.1  - unable to talk to it: bind [::1]:0: "
                          "local address family does not match the device's"));
  EXPECT_EQ(server.Accepted(), 0u);
}

TEST_F(ProbeTest, BoundLocalAddressIsUsed) {
  FakeHttpServer server("127.0.0.1", 0, kOk);
  ASSERT_TRUE(server.ok());
  flags.info = true;
  Probe(Loop4(server.port()), Endpoint{IPAddr::V4(127, 0, 0, 1), 0, ""});
  Probe(Loop4(server.port()), Endpoint{IPAddr::V4Mapped(127, 0, 0, 1), 0, ""});
  EXPECT_THAT(Lines(),
              ElementsAre("Found device:        127.0.0.1", "Found device:        127.0.0.1"));
}

// The device address below is a documentation address outside this host. Every probe of it
// binds to 127.0.0.1, from where the kernel refuses to route anywhere but loopback, so a fault
// that skipped the proxy fails locally instead of sending.
const Endpoint kFarDevice{IPAddr::V4(198, 51, 100, 7), 22091, ""};
const Endpoint kLoopLocal{IPAddr::V4(127, 0, 0, 1), 0, ""};

// Probes of kFarDevice, run only where such a probe cannot leave this host whatever it does
// wrong: on Linux the loopback bind sees to that; on Windows only the loopback-only network
// namespace that scripts/test-windows runs the tests in (as root) does.
class FarDeviceProbeTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
#ifdef _WIN32
    if (std::getenv("VKFIND_PRIVATE_NETNS") == nullptr) {
      GTEST_SKIP() << "needs the private network namespace of scripts/test-windows (as root)";
    }
#endif
  }
};

TEST_F(FarDeviceProbeTest, ProxyFromTheEnvironmentCarriesTheRequest) {
  FakeHttpServer proxy("127.0.0.1", 0, kOk);
  ASSERT_TRUE(proxy.ok());
  const std::string proxyAddr = "127.0.0.1:" + std::to_string(proxy.port());
  flags.info = true;

  SetProcessProxyVars({{"http_proxy", proxyAddr}});  // without scheme: http://
  ProbeAsTheRunDoes(kFarDevice, kLoopLocal);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_THAT(proxy.Requests()[0], StartsWith("GET http://198.51.100.7:22091/ HTTP/1.1\r\n"));

  SetProcessProxyVars({{"http_proxy", proxyAddr}, {"NO_PROXY", "198.51.100.0/24"}});
  ProbeAsTheRunDoes(kFarDevice, kLoopLocal);
  EXPECT_EQ(proxy.Requests().size(), 1u);

  SetProcessProxyVars({{"http_proxy", proxyAddr}, {"REQUEST_METHOD", "GET"}});
  ProbeAsTheRunDoes(kFarDevice, kLoopLocal);
  EXPECT_EQ(proxy.Requests().size(), 1u);

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Found device:        198.51.100.7");
  // The failure of the last is the environment's, before any request: no proxy carried it.
  ASSERT_EQ(probeNews.failed.size(), 2u);
  EXPECT_FALSE(probeNews.failed[1].outcome.proxy.has_value());
  EXPECT_THAT(lines[1], StartsWith("Found device:         198.51.100.7  - unable to talk to it: "));
  EXPECT_EQ(lines[2],
            "Found device:         198.51.100.7  - unable to talk to it: refusing to use "
            "HTTP_PROXY value in CGI environment");
}

// A proxy that is not there fails the probe with the proxy's variable and address on it, as the
// user spelled them.
TEST_F(FarDeviceProbeTest, FailedProxyIsNamedOnTheOutcome) {
  const std::string proxyAddr = "127.0.0.1:" + std::to_string(ClosedPort());
  SetProxyVars({{"http_proxy", proxyAddr}});
  Probe(kFarDevice, kLoopLocal);
  ASSERT_EQ(probeNews.failed.size(), 1u);
  const ProbeOutcome& outcome = probeNews.failed[0].outcome;
  EXPECT_EQ(outcome.kind, FailureKind::kRefused) << outcome.result.error().text;
  ASSERT_TRUE(outcome.proxy.has_value());
  EXPECT_EQ(outcome.proxy->variable, "http_proxy");
  EXPECT_EQ(outcome.proxy->address, proxyAddr);

  // From the process environment too, where Windows finds http_proxy as HTTP_PROXY.
  SetProcessProxyVars({{"http_proxy", proxyAddr}});
  ProbeAsTheRunDoes(kFarDevice, kLoopLocal);
  ASSERT_EQ(probeNews.failed.size(), 2u);
  ASSERT_TRUE(probeNews.failed[1].outcome.proxy.has_value());
  EXPECT_EQ(probeNews.failed[1].outcome.proxy->variable, "http_proxy");
}

TEST_F(FarDeviceProbeTest, ProxyIsChosenForEachRedirect) {
  FakeHttpServer proxy("127.0.0.1", 0, kOk);
  ASSERT_TRUE(proxy.ok());
  FakeHttpServer device("127.0.0.1", 0,
                        FakeReply{"HTTP/1.1 302 Found\r\nLocation: http://198.51.100.7:22091/x"
                                  "\r\n\r\n"});
  ASSERT_TRUE(device.ok());
  SetProxyVars({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}});
  flags.info = true;
  Probe(Loop4(device.port()), kLoopLocal);
  EXPECT_EQ(device.Requests().size(), 1u);  // loopback: direct
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_THAT(proxy.Requests()[0], StartsWith("GET http://198.51.100.7:22091/x HTTP/1.1\r\n"));
  EXPECT_THAT(Lines(), ElementsAre("Found device:        127.0.0.1"));
}

TEST_F(ProbeTest, LoopbackDeviceIsNeverProxied) {
  FakeHttpServer proxy("127.0.0.1", 0, kOk);
  FakeHttpServer device("127.0.0.1", 0, kOk);
  ASSERT_TRUE(proxy.ok() && device.ok());
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The HTTP library would itself use these (ALL_PROXY even for loopback) if left to its own
  // reading of the environment.
  SetProcessProxyVars({{"http_proxy", proxyUrl}, {"ALL_PROXY", proxyUrl}});
  flags.info = true;
  ProbeAsTheRunDoes(Loop4(device.port()));
  EXPECT_EQ(device.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests().size(), 0u);
}

TEST_F(FarDeviceProbeTest, TunnelAnswerIsNotTheDevicesResponse) {
  // An https redirect through a proxy: the proxy's "200" to CONNECT opens the tunnel, and the
  // TLS handshake that follows fails, so the device was not reached.
  FakeHttpServer proxy("127.0.0.1", 0, FakeReply{"HTTP/1.1 200 Connection established\r\n\r\n"});
  FakeHttpServer device("127.0.0.1", 0,
                        FakeReply{"HTTP/1.1 302 Found\r\nLocation: https://198.51.100.7/\r\n\r\n"});
  ASSERT_TRUE(proxy.ok() && device.ok());
  SetProxyVars({{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}});
  flags.info = true;
  Probe(Loop4(device.port()), kLoopLocal);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_THAT(proxy.Requests()[0], StartsWith("CONNECT 198.51.100.7:443 HTTP/1.1\r\n"));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("Found device:         127.0.0.1  - unable to talk to it: "));
}

TEST_F(ProbeTest, PageIsKeptWhenNobodyWaitsYet) {
  // The loop takes a probe's news only after the engine's turn; the page must wait for it.
  FakeHttpServer server("127.0.0.1", 0, kOk);
  ASSERT_TRUE(server.ok());
  Probe(Loop4(server.port()));
  EXPECT_EQ(server.Requests().size(), 1u);
  const std::string page =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/DISCOVER.html";
  // Its start, posted when it was handed over, then its end with the page.
  auto first = probeNews.TryReceive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->page, page);
  EXPECT_FALSE(first->ended);
  auto second = probeNews.TryReceive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->page, page);
  EXPECT_TRUE(second->ended);
  EXPECT_TRUE(second->answered);
  EXPECT_FALSE(probeNews.TryReceive().has_value()) << "exactly one end per probe";
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ProbeTest, WithInfoTheAnswerIsToldAllTheSame) {
  // Whether a page is offered with -i is the search's rule (its sockets'), not the probe's.
  FakeHttpServer server("127.0.0.1", 0, kOk);
  ASSERT_TRUE(server.ok());
  flags.info = true;
  auto got = ProbeWithReceiver(Loop4(server.port()));
  EXPECT_EQ(got, "http://127.0.0.1:" + std::to_string(server.port()) + "/DISCOVER.html");
  EXPECT_THAT(Lines(), ElementsAre("Found device:        127.0.0.1"));
}

TEST_F(ProbeTest, ManyProbesAtOnceWithBoundedThreads) {
  FakeHttpServer server("127.0.0.1", 0, kOk);
  ASSERT_TRUE(server.ok());
  FakeHttpServer silent("127.0.0.1", 0, FakeReply{"", false});
  ASSERT_TRUE(silent.ok());
  // The answering probes get a limit that no slow machine reaches: what is tested is that all
  // of them are answered, not how fast.
  SetOverall(60000ms);
  flags.info = true;
  Probe(Loop4(server.port()));
  const int before = ThreadCount();
  constexpr int kProbes = 500;
  for (int i = 0; i < kProbes; i++) {
    Launch(Loop4(server.port()));
  }
  // While those run, a probe that never gets an answer holds its place without holding a thread.
  SetOverall(2000ms);
  Launch(Loop4(silent.port()));
  const int during = ThreadCount();
  for (int i = 0; i < kProbes; i++) ASSERT_TRUE(AwaitEnd());
  EXPECT_LE(during, before + kSystemThreads);
  EXPECT_LE(ThreadCount(), before + kSystemThreads);
  ASSERT_TRUE(AwaitEnd());
  RunAMoment();
  EXPECT_FALSE(probeNews.TakeEnd());
  auto lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Found device:        127.0.0.1"), kProbes + 1);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kProbes + 2));
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kProbes + 1));
}

// A burst of silent devices, more than the engine runs at once (1024 on Linux): every probe
// ends with the timeout text at its own limit, counted from its launch, also one whose limit
// passed while it waited for its turn; none ends early, and none gets a second limit.
TEST_F(ProbeTest, SilentDevicesEndEveryProbeAtItsDeadline) {
  FakeHttpServer silent("127.0.0.1", 0, FakeReply{"", false});
  ASSERT_TRUE(silent.ok());
  // A fault (a second limit) adds a whole limit; ending 1,100 probes takes a loaded sanitizer
  // build up to about four seconds past the limit, which must stay well short of that.
  constexpr auto kOverall = 8000ms;
  SetOverall(kOverall);
  flags.verbose = true;
  constexpr int kProbes = 1100;
  const int before = ThreadCount();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kProbes; i++) Launch(Loop4(silent.port()));
  // The last limit starts with the last launch, which a slow machine (Wine, TSan) reaches late.
  const auto launched = std::chrono::steady_clock::now() - t0;
  EXPECT_LE(ThreadCount(), before + kSystemThreads);
  auto first = std::chrono::steady_clock::duration::max();
  auto last = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < kProbes; i++) {
    ASSERT_TRUE(AwaitEnd());
    const auto took = std::chrono::steady_clock::now() - t0;
    first = std::min(first, took);
    last = std::max(last, took);
  }
  RunAMoment();
  EXPECT_FALSE(probeNews.TakeEnd()) << "more than one completion message";
  EXPECT_GE(first, kOverall * 95 / 100) << "a probe ended before its limit";
  // A probe given a second limit when its turn came would end two limits after the start.
  EXPECT_LT(last, launched + kOverall * 19 / 10) << "a probe ran past its limit";
  auto lines = Lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "Attempting to connect to http://127.0.0.1:" + std::to_string(silent.port())),
      kProbes);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Found device:         127.0.0.1  - unable to talk to it: Operation timed "
                       "out after 8000 milliseconds"),
            kProbes);
}

// A batch is handed over at once and probes each target on its own, in the batch's order:
// every target gets its one exchange, its own outcome line and one completion message.
TEST_F(ProbeTest, BatchProbesEachTargetInOrder) {
  FakeHttpServer first("127.0.0.1", 0, kOk);
  FakeHttpServer second("127.0.0.1", 0, FakeReply{"HTTP/1.1 404 Not Found\r\n\r\n"});
  ASSERT_TRUE(first.ok() && second.ok());
  const int closed = ClosedPort();
  flags.info = true;
  flags.verbose = true;
  const std::vector<ProbeTarget> targets = {
      {Loop4(first.port()), {}},
      {Loop4(closed), {}},
      {Loop4(second.port()), Loop4(0)},
      {Loop4(first.port()), {}},
  };
  LaunchBatch(targets);
  for (size_t i = 0; i < targets.size(); i++) ASSERT_TRUE(AwaitEnd());
  RunAMoment();
  EXPECT_FALSE(probeNews.TakeEnd()) << "more than one completion message";

  std::vector<std::string> started, found, failed;
  for (const std::string& l : Lines()) {
    if (l.starts_with("Attempting to connect to ")) started.push_back(l);
    if (l == "Found device:        127.0.0.1") found.push_back(l);
    if (l.starts_with("Found device:         127.0.0.1  - unable to talk to it:")) {
      failed.push_back(l);
    }
  }
  std::vector<std::string> expected;
  for (const ProbeTarget& t : targets) {
    expected.push_back("Attempting to connect to http://" + t.addr.String());
  }
  EXPECT_EQ(started, expected) << "started in the batch's order";
  EXPECT_EQ(found.size(), 3u);
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(first.Requests().size(), 2u);
  EXPECT_EQ(second.Requests().size(), 1u);
}

}  // namespace
}  // namespace vk
