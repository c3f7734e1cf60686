/*
 * Exercises the WinHTTP probe end to end against real loopback sockets, after checking URL
 * resolution and zone handling as plain string functions. LoopbackHttpServer answers from a
 * handler on its own thread and records request heads, so a test compares the outcome of an
 * exchange with what reached the wire. The later tests go through CheckAndLaunchHost, reading
 * captured console text and completion messages from a channel. The burst tests also sample the
 * process's thread count. Because workers outlive a single test, thread limits are measured from a
 * baseline taken in SetUp.
 */
#include "probe/winhttp_win32.h"

#include <winsock2.h>
// After winsock2.h, which it builds on.
#include <gtest/gtest.h>
#include <ws2tcpip.h>
// After winsock2.h, which includes windows.h.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_console.h"
#include "common/launcher_state.h"
#include "platform/udp.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server: each connection gets the answer that handler gives for its request
// line ("GET /x HTTP/1.1"); an empty answer keeps the connection open without a word.
class LoopbackHttpServer {
 public:
  using Handler = std::function<std::string(const std::string& requestLine)>;

  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    UdpSocket::Open(*ResolveUDPAddr("127.0.0.1:0"), {});  // makes sure Winsock is started
    listen_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The zeroed address leaves the port at 0, so the system picks a free one and tests never
    // collide on a fixed port.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listen_, SOMAXCONN);  // a burst of probes connects at once
    int len = sizeof sa;
    // The chosen port is known only after bind, so it is read back here for Base() and port().
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last: Serve() uses listen_ and members declared after thread_, and all of them are
    // ready once the constructor body runs.
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackHttpServer() {
    stop_ = true;
    // Closing the listener makes the blocked accept() fail, which is what ends Serve(); setting
    // stop_ alone would not wake it.
    closesocket(listen_);
    thread_.join();
    // Walked only after the join, because Serve() appends to held_ without taking the lock.
    for (SOCKET s : held_) closesocket(s);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Returns a copy taken under the lock, since the server thread may append another request while
  // the caller looks at the result.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time: reads a request head, records it, then answers or parks the
  // socket. The handler runs on this thread, so it needs no locking of its own, but a slow one
  // delays the connections behind it.
  void Serve() {
    while (!stop_) {
      SOCKET c = accept(listen_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::string head;
      char buf[2048];
      // A head may arrive in several pieces, so reading goes on until the blank line that ends it.
      // If the peer closes or the read fails first, what has arrived so far is still recorded and
      // handled.
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string line = head.substr(0, head.find("\r\n"));
      {
        // Recorded before the answer is sent, so a client that already has its status is sure to
        // find its request in Requests(). The exact counts in the tests rely on this order.
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      std::string answer = handler_(line);
      if (answer.empty()) {
        // Left open and unanswered until the destructor runs, so the client sees neither data nor
        // a close and has to run into its own time limit.
        held_.push_back(c);
        continue;
      }
      send(c, answer.data(), static_cast<int>(answer.size()), 0);
      shutdown(c, SD_SEND);
      closesocket(c);
    }
  }

  Handler handler_;
  SOCKET listen_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<SOCKET> held_;
};

// Builds a complete bodiless response. Each header in extra must bring its own line end, as in
// "Location: /check\r\n", because the final "\r\n" is the blank line that closes the head.
std::string Status(int code, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\nConnection: close\r\n" +
         extra + "\r\n";
}

// Every lookup yields an empty string, so proxy variables set on the machine running the tests
// cannot divert the loopback requests.
ProxyEnv NoProxy() {
  return ProxyEnv::From([](std::string_view) { return std::string(); });
}

TEST(ResolveLocationTest, References) {
  const std::string base = "http://198.51.100.7:22091/a/b/c?q=1";
  struct Case {
    const char* location;
    const char* want;  // nullptr: an error
  };
  // The base path is /a/b/c, so a relative name replaces only its last segment: "d" gives /a/b/d
  // and "../d?z" gives /a/d?z. Surplus ".." steps stop at the root. "?r=2" keeps the path and
  // swaps the query, while a lone fragment leaves the base with its own query.
  const Case cases[] = {
      {"http://198.51.100.8/x", "http://198.51.100.8/x"},
      {"HTTPS://198.51.100.8:443/x", "https://198.51.100.8:443/x"},
      {"//198.51.100.9:81/y", "http://198.51.100.9:81/y"},
      {"/DISCOVER.html", "http://198.51.100.7:22091/DISCOVER.html"},
      {"d", "http://198.51.100.7:22091/a/b/d"},
      {"../d?z", "http://198.51.100.7:22091/a/d?z"},
      {"../../../../d", "http://198.51.100.7:22091/d"},
      {"./", "http://198.51.100.7:22091/a/b/"},
      {"?r=2", "http://198.51.100.7:22091/a/b/c?r=2"},
      {"#frag", "http://198.51.100.7:22091/a/b/c?q=1"},
      {"/p#frag", "http://198.51.100.7:22091/p"},
      {"ftp://198.51.100.7/file", nullptr},
      {"file:///C:/x", nullptr},
      {"javascript:alert(1)", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ResolveLocation(base, c.location);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.location;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.location << ": " << got.error().text;
    EXPECT_EQ(got.value(), c.want) << c.location;
  }
  EXPECT_EQ(ResolveLocation("http://[fe80::1%252]:22091", "/x").value(),
            "http://[fe80::1%252]:22091/x")
      << "a relative redirect stays on the device's link";
}

TEST(RequestURLTest, LinkLocalDevicesCarryTheirLinkIndex) {
  const std::string v6 = "http://[fe80::1]:22091";
  Endpoint device{*IPAddr::Parse("fe80::1"), 22091, "7"};
  // The zone is written as "%25", the escaped percent sign, followed by the index, so zone 7
  // appears as "%257".
  EXPECT_EQ(RequestURL(v6, device, {}), "http://[fe80::1%257]:22091");
  device.zone = "";
  EXPECT_EQ(RequestURL(v6, device, Endpoint{*IPAddr::Parse("fe80::2"), 0, "9"}),
            "http://[fe80::1%259]:22091")
      << "the local end's zone when the reply had none";
  EXPECT_EQ(RequestURL(v6, device, {}), v6) << "no zone known: as it is";
  EXPECT_EQ(
      RequestURL("http://198.51.100.7:22091", Endpoint{IPAddr::V4(198, 51, 100, 7), 22091, ""}, {}),
      "http://198.51.100.7:22091");
  EXPECT_EQ(RequestURL("http://[2001:db8::1]:22091",
                       Endpoint{*IPAddr::Parse("2001:db8::1"), 22091, "7"}, {}),
            "http://[2001:db8::1]:22091")
      << "only link-local addresses need a zone";
}

TEST(WinHttpExchangeTest, AnyStatusIsAnAnswer) {
  for (int code : {200, 404, 500}) {
    // A fresh server for each code keeps the request count at exactly one per pass.
    LoopbackHttpServer server([code](const std::string&) { return Status(code); });
    auto got = RunWinHttpExchange(server.Base(), ProbeSettings{}, NoProxy());
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value(), code);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // rfind with position 0 matches only at the start, so this is a prefix test. The base URL has
    // no path, yet the request must ask for "/".
    EXPECT_EQ(requests[0].rfind("GET / HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_EQ(requests[0].find("Cookie"), std::string::npos);
  }
}

TEST(WinHttpExchangeTest, RedirectsAreFollowedUpToTenRequests) {
  LoopbackHttpServer server([](const std::string& line) {
    // /hop/N redirects to /hop/N+1; /set-cookie sets one and redirects to /check.
    if (line.rfind("GET /hop/", 0) == 0) {
      // "GET /hop/" is nine characters long, so the number starts at offset 9; atoi stops at the
      // space before "HTTP/1.1".
      int n = std::atoi(line.c_str() + 9);
      return Status(302, "Location: /hop/" + std::to_string(n + 1) + "\r\n");
    }
    if (line.rfind("GET /set-cookie", 0) == 0) {
      return Status(301, "Set-Cookie: s=1\r\nLocation: /check\r\n");
    }
    if (line.rfind("GET /ftp", 0) == 0) return Status(302, "Location: ftp://127.0.0.1/x\r\n");
    return Status(204);
  });
  // The chain never ends by itself: requests go to /hop/1 through /hop/10, and the tenth answer's
  // redirect to /hop/11 is the one that is not followed.
  auto loop = RunWinHttpExchange(server.Base() + "/hop/1", ProbeSettings{}, NoProxy());
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().text, "stopped after 10 requests");
  EXPECT_EQ(server.Requests().size(), 10u);

  auto cookie = RunWinHttpExchange(server.Base() + "/set-cookie", ProbeSettings{}, NoProxy());
  ASSERT_TRUE(cookie.ok()) << cookie.error().text;
  EXPECT_EQ(cookie.value(), 204);
  auto requests = server.Requests();
  // Ten requests from the loop plus /set-cookie and /check make twelve, so back() is the request
  // that followed the cookie.
  ASSERT_EQ(requests.size(), 12u);
  EXPECT_EQ(requests.back().rfind("GET /check HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(requests.back().find("Cookie"), std::string::npos) << "no cookies are kept";

  auto ftp = RunWinHttpExchange(server.Base() + "/ftp", ProbeSettings{}, NoProxy());
  ASSERT_FALSE(ftp.ok());
  EXPECT_NE(ftp.error().text.find("unsupported protocol scheme \"ftp\""), std::string::npos);
}

TEST(WinHttpExchangeTest, SilentServerRunsIntoTheOverallLimit) {
  LoopbackHttpServer server([](const std::string&) { return std::string(); });
  ProbeSettings s;
  s.overall = 700ms;
  auto t0 = std::chrono::steady_clock::now();
  auto got = RunWinHttpExchange(server.Base(), s, NoProxy());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "Operation timed out after 700 milliseconds");
  // The lower bound sits 100 ms under the limit to allow for timer granularity; the upper one is
  // generous so that a busy machine does not fail the test.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 5s);
}

TEST(WinHttpExchangeTest, RefusedConnectionIsAnError) {
  int port = 0;
  {
    // Lives only long enough to obtain a port number. Its destructor closes the listener at the
    // end of the block, so the exchange below finds nobody listening there.
    LoopbackHttpServer gone([](const std::string&) { return Status(200); });
    port = gone.port();
  }
  auto got =
      RunWinHttpExchange("http://127.0.0.1:" + std::to_string(port), ProbeSettings{}, NoProxy());
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().text.empty());
}

TEST(WinHttpExchangeTest, ProxyFromTheEnvironment) {
  // Only inside the test script's private network namespace: were the proxy not used, the
  // request would head for the device's own address.
  if (std::getenv("VKFIND_PRIVATE_NETNS") == nullptr) GTEST_SKIP() << "needs a private netns";
  LoopbackHttpServer proxy([](const std::string&) { return Status(200); });
  std::map<std::string, std::string> vars = {
      {"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}};
  // The lookup holds vars by reference, so vars is declared first and outlives env. Names other
  // than HTTP_PROXY come back empty.
  ProxyEnv env = ProxyEnv::From([&](std::string_view n) {
    auto it = vars.find(std::string(n));
    return it == vars.end() ? std::string() : it->second;
  });
  auto got = RunWinHttpExchange("http://198.51.100.7:22091", ProbeSettings{}, env);
  ASSERT_TRUE(got.ok()) << got.error().text;
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // A request line carrying the absolute URL is the form sent to a proxy; a direct request would
  // carry only the path.
  EXPECT_EQ(requests[0].rfind("GET http://198.51.100.7:22091/ HTTP/1.1\r\n", 0), 0u) << requests[0];
}

// Three outcomes of one launch: console lines with bInfo and bVerbose, an offer on hostCh without
// any output, and the error line for a dead port. Each block has its own capture and state, and
// reads the text only after the completion message, when the probe's lines are there.
TEST(CheckAndLaunchHostWindowsTest, ConsoleLinesAndOffer) {
  LoopbackHttpServer server([](const std::string&) { return Status(200); });
  const Endpoint device{IPAddr::V4(127, 0, 0, 1), server.port(), ""};
  {
    CapturedOutput out;
    launcherState state;
    state.bInfo = true;
    state.bVerbose = true;
    Chan<bool> done;
    CheckAndLaunchHost(device, Endpoint{}, state, done);
    EXPECT_TRUE(done.Receive());
    EXPECT_EQ(out.Text(),
              "Attempting to connect to " + server.Base() + "\nFound device:        127.0.0.1\n");
  }
  {
    CapturedOutput out;
    Chan<std::string> hostCh;
    launcherState state;
    state.hostCh = &hostCh;
    Chan<bool> done;
    std::string offered;
    std::thread taker([&] { offered = hostCh.Receive(); });
    std::this_thread::sleep_for(100ms);  // the coordinator is waiting
    CheckAndLaunchHost(device, Endpoint{}, state, done);
    EXPECT_TRUE(done.Receive());
    // The join must come before offered is read, since the taker thread writes it.
    taker.join();
    EXPECT_EQ(offered, server.Base() + "/DISCOVER.html");
    EXPECT_EQ(out.Text(), "");
  }
  {
    int deadPort = 0;
    {
      LoopbackHttpServer gone([](const std::string&) { return Status(200); });
      deadPort = gone.port();
    }
    CapturedOutput out;
    launcherState state;
    state.bInfo = true;
    Chan<bool> done;
    CheckAndLaunchHost(Endpoint{IPAddr::V4(127, 0, 0, 1), deadPort, ""}, Endpoint{}, state, done);
    EXPECT_TRUE(done.Receive());
    // Only the prefix is compared, because the rest is the system's wording of the connection
    // error.
    EXPECT_EQ(out.Text().rfind("Found device:         127.0.0.1  - unable to talk to it: ", 0), 0u)
        << out.Text();
  }
}

// Counts this process's threads, or returns -1 if no snapshot can be taken. A thread snapshot
// covers the whole system whatever process id is passed, hence the owner check in the loop.
int ProcessThreads() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize holds the structure size beforehand.
  entry.dwSize = sizeof entry;
  int n = 0;
  for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) n++;
  }
  CloseHandle(snap);
  return n;
}

// The most threads the process had at once while alive, sampled every few milliseconds.
class ThreadPeak {
 public:
  ThreadPeak() : peak_(ProcessThreads()) {
    sampler_ = std::thread([this] {
      while (!stop_) {
        int n = ProcessThreads();
        // Only the sampler writes peak_ once it runs, so the separate load and store lose no
        // update. A failed count of -1 cannot lower the peak.
        peak_ = std::max(peak_.load(), n);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~ThreadPeak() { Stop(); }
  // May be called more than once: a test calls it to get the peak, and the destructor calls it
  // again, where joinable() skips the second join.
  int Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_;
  std::thread sampler_;
};

// Launches many probes of one device at once, as a burst of replies does, with a short limit.
class ProbeBurstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the test creates its server and sampler. Workers left running by earlier tests
    // are already part of this number.
    baseThreads_ = ProcessThreads();
    // Also catches the -1 of a failed snapshot, which would make every later thread bound
    // meaningless.
    ASSERT_GT(baseThreads_, 0);
  }
  // Restores the default settings so that a burst's short limit does not carry over into other
  // tests.
  void TearDown() override { SetProbeSettings(ProbeSettings{}); }

  // Starts n probes of device with bInfo set and returns, per probe in completion order, the
  // time from the launch of the burst to its completion message.
  std::vector<std::chrono::milliseconds> Burst(const Endpoint& device, int n,
                                               std::chrono::milliseconds overall) {
    ProbeSettings s;
    s.overall = overall;
    SetProbeSettings(s);
    state_.bInfo = true;
    // One start time serves the whole burst, so each value also includes the time spent launching
    // the probes before it.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) CheckAndLaunchHost(device, Endpoint{}, state_, done_);
    std::vector<std::chrono::milliseconds> took;
    for (int i = 0; i < n; i++) {
      EXPECT_TRUE(done_.Receive());
      took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - t0));
    }
    // Gives a surplus completion message time to arrive; without the pause the check below could
    // run too early to notice it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done_.TryReceive().has_value()) << "more than one completion message";
    return took;
  }

  static int Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  int baseThreads_ = 0;
  launcherState state_;
  Chan<bool> done_;
};

// Room for the test's own helpers (server, sampler) and the system's threads.
constexpr int kSlackThreads = 8;

TEST_F(ProbeBurstTest, ManyAnsweringDevicesOnBoundedThreads) {
  LoopbackHttpServer server([](const std::string&) { return Status(200); });
  const Endpoint device{IPAddr::V4(127, 0, 0, 1), server.port(), ""};
  constexpr int kProbes = 2000;
  CapturedOutput out;
  ThreadPeak peak;
  // With 64 workers, 2000 probes take about 32 rounds, and the server takes connections one by
  // one. The 30 s limit keeps probes at the back of the queue from timing out.
  Burst(device, kProbes, 30s);
  EXPECT_LE(peak.Stop(), baseThreads_ + kWinHttpWorkers + kSlackThreads)
      << "a burst of " << kProbes << " probes runs on a bounded set of threads";
  EXPECT_EQ(Count(out.Writes(), "Found device:        127.0.0.1\n"), kProbes);
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kProbes));
}

TEST_F(ProbeBurstTest, SilentDeviceEndsEveryProbeAtItsDeadline) {
  LoopbackHttpServer server([](const std::string&) { return std::string(); });
  const Endpoint device{IPAddr::V4(127, 0, 0, 1), server.port(), ""};
  // More probes than workers: the rest wait in the queue until their limit passes.
  constexpr int kProbes = kWinHttpWorkers + 40;
  CapturedOutput out;
  ThreadPeak peak;
  state_.bVerbose = true;
  // 104 probes meet 64 workers, so 40 have to wait. If a limit started only when a worker became
  // free, those would end near 2000 ms and break the 1600 ms bound.
  auto took = Burst(device, kProbes, 1000ms);
  for (auto t : took) {
    EXPECT_GE(t, 900ms);
    EXPECT_LT(t, 1600ms) << "every probe ends at its deadline, counted from its launch";
  }
  auto lines = out.Writes();
  EXPECT_EQ(Count(lines, "Attempting to connect to " + server.Base() + "\n"), kProbes)
      << "a probe whose limit passed while it waited still got its turn";
  EXPECT_EQ(Count(lines,
                  "Found device:         127.0.0.1  - unable to talk to it: Operation timed out "
                  "after 1000 milliseconds\n"),
            kProbes);
  // With no answers and no redirects, a probe that gets a worker makes at most one request, so the
  // server can see no more than 64.
  EXPECT_LE(server.Requests().size(), static_cast<size_t>(kWinHttpWorkers))
      << "a probe whose limit passed while it waited never connects";
  EXPECT_LE(peak.Stop(), baseThreads_ + kWinHttpWorkers + kSlackThreads);
}

TEST_F(ProbeBurstTest, WorkersStuckPastTheDeadlineAreReplaced) {
  // The silent device keeps every connection open, so under Wine (which ignores WinHTTP's
  // receive timeout) each worker stays inside its call until the server goes away.
  LoopbackHttpServer silent([](const std::string&) { return std::string(); });
  CapturedOutput quiet;
  // As many probes as there are workers, so each worker can be tied up. The silent server stays
  // alive to the end of the test, which keeps stuck calls stuck during the second burst.
  Burst(Endpoint{IPAddr::V4(127, 0, 0, 1), silent.port(), ""}, kWinHttpWorkers, 300ms);
  std::this_thread::sleep_for(3s);  // past the write-off grace
  LoopbackHttpServer server([](const std::string&) { return Status(200); });
  // Opened after the first burst, so the count below covers the second burst's lines only.
  CapturedOutput out;
  ThreadPeak peak;
  auto took = Burst(Endpoint{IPAddr::V4(127, 0, 0, 1), server.port(), ""}, kWinHttpWorkers, 5s);
  // Times are in completion order, so the last is the longest. Staying well under the 5 s limit
  // shows that no probe sat waiting for a stuck worker.
  EXPECT_LT(took.back(), 2s) << "fresh workers took over";
  EXPECT_EQ(Count(out.Writes(), "Found device:        127.0.0.1\n"), kWinHttpWorkers);
  // Stuck workers and their replacements may exist side by side, hence twice the worker count: 128
  // threads plus the slack of 8 above the baseline.
  EXPECT_LE(peak.Stop(), baseThreads_ + 2 * kWinHttpWorkers + kSlackThreads);
}

}  // namespace
}  // namespace vk
