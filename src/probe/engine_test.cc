#include "probe/engine.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/loop_clock.h"
#include "testing/engine_runner.h"
#include "testing/fake_http_server.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using vk::testing::FakeHttpServer;
using vk::testing::FakeReply;

// The tool may link a trimmed static build of the HTTP library; one built without TLS, the
// threaded resolver or proxies would still pass every plain-HTTP test.
TEST(HttpLibraryTest, SpeaksWhatTheProbeNeeds) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  std::vector<std::string> protocols;
  for (const char* const* p = info->protocols; *p != nullptr; ++p) protocols.emplace_back(*p);
  EXPECT_THAT(protocols, ::testing::IsSupersetOf({"http", "https"}));
  EXPECT_NE(info->ssl_version, nullptr);
  EXPECT_TRUE(info->features & CURL_VERSION_SSL);
  EXPECT_TRUE(info->features & CURL_VERSION_IPV6);
  EXPECT_TRUE(info->features & CURL_VERSION_ASYNCHDNS);
  EXPECT_TRUE(info->features & CURL_VERSION_HTTPS_PROXY);
  EXPECT_TRUE(info->features & CURL_VERSION_THREADSAFE);
}

// Hands one exchange of url to an engine with the overall limit given, then runs it to its
// outcome. The engine calls lateBy's sleep first while it builds the request, as when its turn
// is busy with a burst: the limit still runs from the hand-over.
Result<int> RunExchange(const std::string& url, std::chrono::milliseconds overall,
                        std::chrono::milliseconds lateBy = 0ms) {
  testing::EngineRunner runner;
  std::optional<Result<int>> outcome;
  runner.Engine().Start(1, [&](size_t) {
    std::this_thread::sleep_for(lateBy);
    ExchangeRequest req;
    req.url = url;
    req.settings.overall = overall;
    req.onDone = [&](ProbeOutcome r) { outcome.emplace(std::move(r.result)); };
    return req;
  });
  if (!runner.RunUntil([&] { return outcome.has_value(); })) return Error{"never ended"};
  return std::move(*outcome);
}

std::string Describe(const Result<int>& r) {
  return r.ok() ? "status " + std::to_string(r.value()) : r.error().text;
}

// Once its owner's wait has failed, an engine ends every exchange with that failure: those
// running or waiting then, and every one handed over later, whether or not the library was set
// up before.
TEST(ExchangeLimitTest, AFailedWaitEndsEveryExchangeForGood) {
  FakeHttpServer server("127.0.0.1", 0, FakeReply{"HTTP/1.1 200 OK\r\n\r\n", true, 60s});
  ASSERT_TRUE(server.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  for (bool preparedFirst : {true, false}) {
    SCOPED_TRACE(preparedFirst ? "prepared first" : "not prepared");
    ProbeEngine engine(SystemClock());
    if (preparedFirst) engine.Prepare();
    std::vector<std::string> ends;
    auto handOver = [&] {
      engine.Start(1, [&](size_t) {
        ExchangeRequest req;
        req.url = url;
        req.settings.overall = 30s;
        req.onDone = [&](ProbeOutcome r) { ends.push_back(Describe(r.result)); };
        return req;
      });
    };
    handOver();
    if (preparedFirst) engine.Act({}, {});  // the first exchange is running
    engine.WaitFailed(Error{"poll refused"});
    handOver();
    engine.Act({}, {});
    EXPECT_THAT(ends, ElementsAre("network loop wait failed: poll refused",
                                  "network loop wait failed: poll refused"));
    EXPECT_FALSE(engine.Deadline().has_value()) << "nothing is left to run";
  }
}

// The hops of a redirect chain each answer well within the limit, but together they take longer:
// every request gets what is left of the exchange's one limit, not a limit of its own, so the
// last hop, started with a fifth of the limit left, runs out of it before its answer comes.
TEST(ExchangeLimitTest, RedirectChainSharesTheOneLimit) {
  constexpr auto kOverall = 1500ms;
  constexpr auto kHop = 600ms;
  constexpr int kHops = 3;
  FakeHttpServer server("127.0.0.1", 0, [&](const std::string& head) {
    const int hop = std::atoi(head.c_str() + 5);  // "GET /N ...", the root being hop 0
    if (hop + 1 < kHops) {
      return FakeReply{"HTTP/1.1 302 Found\r\nLocation: /" + std::to_string(hop + 1) + "\r\n\r\n",
                       true, kHop};
    }
    return FakeReply{"HTTP/1.1 200 OK\r\n\r\n", true, kHop};
  });
  ASSERT_TRUE(server.ok());
  auto r = RunExchange("http://127.0.0.1:" + std::to_string(server.port()), kOverall);
  ASSERT_FALSE(r.ok()) << "the chain's last answer came past the limit: " << Describe(r);
  EXPECT_EQ(r.error().text, "Operation timed out after 1500 milliseconds");
}

// The limit runs from the hand-over, however late the exchange gets its turn: one that starts
// with part of its limit gone has only the rest, and one whose limit passed while it waited
// ends without connecting.
TEST(ExchangeLimitTest, LimitRunsFromTheHandOver) {
  constexpr auto kOverall = 1000ms;
  struct {
    std::chrono::milliseconds lateBy;
    size_t accepted;
  } cases[] = {
      // Starts with 400 ms left; the device answers 600 ms after the request, within a whole
      // limit but past the rest of it.
      {600ms, 1},
      {1200ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "late by " << c.lateBy.count() << " ms");
    FakeHttpServer server("127.0.0.1", 0, FakeReply{"HTTP/1.1 200 OK\r\n\r\n", true, 600ms});
    ASSERT_TRUE(server.ok());
    auto r = RunExchange("http://127.0.0.1:" + std::to_string(server.port()), kOverall, c.lateBy);
    ASSERT_FALSE(r.ok()) << "answered past the limit: " << Describe(r);
    EXPECT_EQ(r.error().text, "Operation timed out after 1000 milliseconds");
    EXPECT_EQ(server.Accepted(), c.accepted);
  }
}

// A clock the test sets.
class SetClock final : public LoopClock {
 public:
  TimePoint Now() const override { return now; }
  TimePoint now = TimePoint{} + std::chrono::hours(1);
};

// An exchange whose limit is exactly used up when it gets its turn ends then with the timeout,
// without connecting: the library would take a limit of nothing left as no limit at all.
TEST(ExchangeLimitTest, NoTimeLeftAtItsTurnEndsTheExchangeThen) {
  FakeHttpServer server("127.0.0.1", 0, FakeReply{"HTTP/1.1 200 OK\r\n\r\n", true, 60s});
  ASSERT_TRUE(server.ok());
  SetClock clock;
  ProbeEngine engine(clock);
  std::optional<Result<int>> outcome;
  engine.Start(1, [&](size_t) {
    ExchangeRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server.port());
    req.settings.overall = 1000ms;
    req.onDone = [&](ProbeOutcome r) { outcome.emplace(std::move(r.result)); };
    return req;
  });
  clock.now += 1000ms;  // the whole limit passes before the engine's turn
  engine.Act({}, {});
  ASSERT_TRUE(outcome.has_value()) << "the exchange runs on with no limit";
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().text, "Operation timed out after 1000 milliseconds");
  EXPECT_EQ(server.Accepted(), 0u);
}

}  // namespace
}  // namespace vk
