#include "discovery/search_wait.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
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
  ~Search() {
    if (waiter_.joinable()) waiter_.join();
  }

  void Start(int64_t senders, std::chrono::milliseconds grace) {
    state_.hostCh = &hostCh_;
    waiter_ = std::thread([this, senders, grace] {
      AwaitSenders(
          senders, state_, finished_,
          [this](const std::string& page) -> Status {
            std::lock_guard lock(mu_);
            opened_.push_back(page);
            foundWhenOpened_ = state_.bHostFound.load();
            cv_.notify_all();
            return std::nullopt;
          },
          grace);
      std::lock_guard lock(mu_);
      returned_ = true;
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
    EXPECT_TRUE(returned_);
    return opened_;
  }

  bool Opened() {
    std::lock_guard lock(mu_);
    return !opened_.empty();
  }

  launcherState state_;
  bool foundWhenOpened_ = false;

 private:
  Chan<std::string> hostCh_;
  Chan<bool> finished_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> opened_;
  bool returned_ = false;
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
    EXPECT_TRUE(t.foundWhenOpened_) << "bHostFound is set before the page is opened";
    t.Page(kV4);  // offered after the choice: never taken, never opened
    t.Report();
    t.Report();
    EXPECT_EQ(t.Finish(), std::vector<std::string>{c.want});
  }
}

TEST(AwaitSendersTest, AHeldPageIsOpenedWhenTheGraceEnds) {
  Search t;
  t.Start(1, 50ms);
  t.Page(kLinkLocal);
  t.Page(kLinkLocal2);
  // The sender has not reported: only the end of the grace can open the page.
  EXPECT_EQ(t.WaitOpened(), std::vector<std::string>{kLinkLocal});
  EXPECT_TRUE(t.foundWhenOpened_);
  t.Page(kV4);
  t.Report();
  EXPECT_EQ(t.Finish(), std::vector<std::string>{kLinkLocal});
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
  EXPECT_TRUE(t.state_.bHostFound.load());
}

TEST(AwaitSendersTest, NoPageNoChoice) {
  Search t;
  t.Start(2, 1h);
  t.Report();
  t.Report();
  EXPECT_TRUE(t.Finish().empty());
  EXPECT_FALSE(t.state_.bHostFound.load());
}

}  // namespace
}  // namespace vk
