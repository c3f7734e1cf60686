#include "discovery/search_wait.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace vk {
namespace {

using namespace std::chrono_literals;

TEST(PageIsLoadableTest, OnlyLinkLocalIPv6HostsAreNot) {
  struct Case {
    const char* page;
    bool want;
  } cases[] = {
      {"http://198.51.100.10:22091/DISCOVER.html", true},
      {"http://169.254.7.7:22091/DISCOVER.html", true},  // IPv4 link-local connects unscoped
      {"http://[2001:db8::10]:22091/DISCOVER.html", true},
      {"http://[fd00::10]:22091/DISCOVER.html", true},
      {"http://[::ffff:198.51.100.10]:22091/DISCOVER.html", true},
      {"http://[fe80::10]:22091/DISCOVER.html", false},
      {"http://[FE80::a:b]:22091/DISCOVER.html", false},
      {"http://[febf::1]:22091/DISCOVER.html", false},  // still inside fe80::/10
      {"http://[fec0::1]:22091/DISCOVER.html", true},
      {"http://[fe80::10", true},  // not a page address this program makes: left to the browser
      {"http://:0/DISCOVER.html", true},
  };
  for (const Case& c : cases) EXPECT_EQ(PageIsLoadable(c.page), c.want) << c.page;
}

// Drives AwaitSenders from the test thread: posts pages and sender reports in a given order and
// records what was opened.
class Search {
 public:
  // A wait that a failed expectation left running gets reports until it returns, so the test
  // fails instead of hanging.
  ~Search() {
    if (!waiter_.joinable()) return;
    while (!WaitOutcome(10ms)) finished_.Post(true);
    waiter_.join();
  }

  // Runs the wait on its own thread; every launch gives launchResult.
  void Start(int64_t senders, std::chrono::milliseconds grace, Status launchResult = std::nullopt) {
    state.hostCh = &hostCh_;
    waiter_ = std::thread([this, senders, grace, launchResult] {
      SearchOutcome outcome = AwaitSenders(
          senders, state, finished_,
          [this, launchResult](const std::string& page) -> Status {
            std::lock_guard lock(mu_);
            opened_.push_back(page);
            foundWhenOpened = state.hostFound.load();
            cv_.notify_all();
            return launchResult;
          },
          grace);
      std::lock_guard lock(mu_);
      outcome_ = std::move(outcome);
      cv_.notify_all();
    });
  }

  // Hands a page over the way a probe does (parked, so it is never lost to timing).
  void Page(const std::string& page) { hostCh_.Post(page); }
  void Report() { finished_.Send(true); }

  std::vector<std::string> WaitOpened(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return !opened_.empty(); });
    return opened_;
  }

  std::vector<std::string> Finish() {
    waiter_.join();
    std::lock_guard lock(mu_);
    EXPECT_TRUE(outcome_.has_value());
    return opened_;
  }

  // What the wait returned, once it has (absent while it still waits after limit).
  std::optional<SearchOutcome> WaitOutcome(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return outcome_.has_value(); });
    return outcome_;
  }

  bool Opened() {
    std::lock_guard lock(mu_);
    return !opened_.empty();
  }

  RunState state;
  bool foundWhenOpened = false;

 private:
  Chan<std::string> hostCh_;
  Chan<bool> finished_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> opened_;
  std::optional<SearchOutcome> outcome_;
};

constexpr const char* kV4 = "http://198.51.100.10:22091/DISCOVER.html";
constexpr const char* kLinkLocal = "http://[fe80::10]:22091/DISCOVER.html";
constexpr const char* kLinkLocal2 = "http://[fe80::20]:22091/DISCOVER.html";
constexpr const char* kGlobal6 = "http://[2001:db8::10]:22091/DISCOVER.html";

TEST(AwaitSendersTest, ALoadablePageIsPreferredWithinTheGrace) {
  struct Case {
    std::vector<std::string> offers;
    std::string want;
  } cases[] = {
      {{kV4}, kV4},
      {{kV4, kLinkLocal}, kV4},
      {{kLinkLocal, kV4}, kV4},
      {{kLinkLocal, kGlobal6}, kGlobal6},
      {{kLinkLocal, kLinkLocal2, kV4}, kV4},
  };
  for (const Case& c : cases) {
    Search t;
    // A grace far beyond the test's run: the loadable page must be opened when it comes, not
    // when the grace ends.
    t.Start(2, 1h);
    for (const std::string& page : c.offers) t.Page(page);
    EXPECT_EQ(t.WaitOpened(), std::vector<std::string>{c.want});
    EXPECT_TRUE(t.foundWhenOpened) << "hostFound is set before the page is opened";
    t.Page(kV4);  // offered after the choice: never taken, never opened
    t.Report();
    t.Report();
    EXPECT_EQ(t.Finish(), std::vector<std::string>{c.want});
    EXPECT_TRUE(std::holds_alternative<PageOpened>(*t.WaitOutcome()));
  }
}

TEST(AwaitSendersTest, AHeldPageIsOpenedWhenTheGraceEnds) {
  Search t;
  t.Start(1, 50ms);
  t.Page(kLinkLocal);
  t.Page(kLinkLocal2);
  // The sender has not reported: only the end of the grace can open the page.
  EXPECT_EQ(t.WaitOpened(), std::vector<std::string>{kLinkLocal});
  EXPECT_TRUE(t.foundWhenOpened);
  t.Page(kV4);
  EXPECT_FALSE(t.WaitOutcome(20ms)) << "returned before the sender reported";
  t.Report();
  EXPECT_EQ(t.Finish(), std::vector<std::string>{kLinkLocal});
  EXPECT_TRUE(std::holds_alternative<PageOpened>(*t.WaitOutcome()));
}

TEST(AwaitSendersTest, AHeldPageIsOpenedWhenTheLastSenderReports) {
  Search t;
  t.Start(2, 1h);
  t.Page(kLinkLocal);
  t.Report();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(t.Opened()) << "opened while a sender could still offer a loadable page";
  t.Report();
  EXPECT_EQ(t.Finish(), std::vector<std::string>{kLinkLocal});
  EXPECT_TRUE(t.state.hostFound.load());
  EXPECT_TRUE(std::holds_alternative<PageOpened>(*t.WaitOutcome()));
}

TEST(AwaitSendersTest, NoPageNoChoice) {
  Search t;
  t.Start(2, 1h);
  t.Report();
  t.Report();
  EXPECT_TRUE(t.Finish().empty());
  EXPECT_FALSE(t.state.hostFound.load());
  EXPECT_TRUE(std::holds_alternative<NoneFound>(*t.WaitOutcome()));
}

TEST(AwaitSendersTest, AFailedLaunchReturnsAtOnceWithItsError) {
  // However the page was chosen: on arrival, at the end of the hold, or after the last report.
  struct Case {
    const char* name;
    std::vector<std::string> offers;
    int reportsFirst;  // reports before the wait is expected to return
  } cases[] = {
      {"loadable", {kV4}, 0},
      {"held until the grace ends", {kLinkLocal}, 0},
      {"held until the last report", {kLinkLocal}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Search t;
    t.Start(2, c.reportsFirst > 0 ? 1h : 50ms, Error{"no browser could be started"});
    for (const std::string& page : c.offers) t.Page(page);
    for (int i = 0; i < c.reportsFirst; i++) t.Report();
    // No further report comes: the wait must not wait for the senders once the launch failed.
    std::optional<SearchOutcome> outcome = t.WaitOutcome(5s);
    ASSERT_TRUE(outcome.has_value()) << "still waiting after the failed launch";
    const LaunchFailed* failed = std::get_if<LaunchFailed>(&*outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.text, "no browser could be started");
    EXPECT_TRUE(t.state.hostFound.load()) << "the senders stop reading all the same";
    EXPECT_EQ(t.Finish(), std::vector<std::string>{c.offers[0]});
  }
}

}  // namespace
}  // namespace vk
