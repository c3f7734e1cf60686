#include "discovery/page_choice.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <optional>
#include <variant>
#include <vector>

#include "discovery/discovery_loop.h"
#include "testing/fed_wait.h"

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

// The target of a probe whose page is page (http://HOST:22091/DISCOVER.html).
ProbeTarget TargetOf(const std::string& page) {
  std::string host = page.substr(7, page.rfind(':') - 7);
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  return ProbeTarget{Endpoint{*IPAddr::Parse(host), 22091, ""}, {}};
}

// A search's loop driven from the test thread: its senders on loopback, each held open by the
// probe of its one device's reply until the test lets that probe end (EndNextProbe), and further
// probes whose pages the test tells through the first sender as probes tell them; records what
// was opened. A device's own probe tells the page of a stand-in no browser can load, so that only
// the test's probes move the choice.
class Search {
 public:
  // Starts the loop with senders such sockets; every launch gives launchResult.
  void Start(int64_t senders, std::chrono::milliseconds grace, Status launchResult = std::nullopt) {
    SearchSettings settings{
        .attempts = 1,
        // Once the windows are over, only the hold's end and what the test does move the loop.
        .attemptReadWindow = kAttemptReadWindow,
        .openPage = [this, launchResult](const std::string& page) -> Status {
          opened_.push_back(page);
          foundWhenOpened = loop_->PageChosen();
          return launchResult;
        },
    };
    auto startProbes = [this](std::span<const ProbeTarget> targets, ProbeSink& sink) {
      for (size_t i = 0; i < targets.size(); i++) {
        sink.Started(kStandIn);
        held_.push_back(&sink);
      }
    };
    std::vector<SenderSocket> sockets;
    std::vector<Endpoint> locals;
    const IPAddr loopback = IPAddr::V4(127, 0, 0, 1);
    for (int64_t i = 0; i < senders; i++) {
      auto conn = UdpSocket::Open(Endpoint{loopback, 0, ""}, {});
      auto device = UdpSocket::Open(Endpoint{loopback, 0, ""}, {});
      ASSERT_TRUE(conn.ok() && device.ok());
      locals.push_back(conn.value().LocalAddr().value());
      sockets.push_back({std::move(conn.value()), SearchAddress{loopback, "", 0},
                         device.value().LocalAddr().value()});
      devices_.push_back(std::move(device.value()));
    }
    // Until every device's reply is read, one is on its way.
    wait_.SetBeforeWait([this] { return held_.size() < devices_.size(); });
    loop_.emplace(std::move(sockets), std::nullopt, std::move(settings), RunFlags{}, Console(),
                  startProbes, nullptr, wait_, grace);
    loop_->Start();
    // Each device answers its find request as a current device.
    const std::string current = std::string(150, 'c') + "NEWCONFIG";
    const std::vector<uint8_t> reply(current.begin(), current.end());
    for (size_t i = 0; i < devices_.size(); i++) {
      ASSERT_FALSE(devices_[i].WriteMsg(reply, {}, locals[i]));
    }
    const auto end = wait_.Now() + 30s;
    while (held_.size() < devices_.size() && wait_.Now() < end) {
      loop_->Turn(end);
    }
    ASSERT_EQ(held_.size(), devices_.size()) << "a device's probe did not start";
    RunFor(kAttemptReadWindow);  // every window is over: the senders wait for their probes
  }

  // A probe of page ends with an answer, as a probe does (started now unless ProbeStarted did).
  void Page(const std::string& page) { End(page, 200); }
  // A probe of page starts, and one ends without an answer, as a probe does.
  void ProbeStarted(const std::string& page) {
    held_.front()->Started(TargetOf(page));
    running_[page]++;
    loop_->Turn(wait_.Now());
  }
  void ProbeFailed(const std::string& page) { End(page, Error{"refused"}); }
  // The next sender's probe ends: that sender is done once its window is over.
  void EndNextProbe() {
    ASSERT_LT(ended_, held_.size());
    held_[ended_++]->Ended(kStandIn, Error{"refused"});
    loop_->Turn(wait_.Now());
  }

  // Runs the loop for span, or until the search has its outcome.
  void RunFor(std::chrono::milliseconds span) {
    const auto end = wait_.Now() + span;
    while (!loop_->Outcome() && wait_.Now() < end) loop_->Turn(end);
  }

  std::vector<std::string> WaitOpened(std::chrono::milliseconds limit = 30s) {
    const auto end = wait_.Now() + limit;
    while (opened_.empty() && !loop_->Outcome() && wait_.Now() < end) {
      loop_->Turn(end);
    }
    return opened_;
  }

  std::vector<std::string> Finish() {
    EXPECT_TRUE(WaitOutcome().has_value());
    return opened_;
  }

  // What the search came to, once it has (absent while it still runs after limit).
  std::optional<SearchOutcome> WaitOutcome(std::chrono::milliseconds limit = 30s) {
    RunFor(limit);
    return loop_->Outcome();
  }

  bool Opened() const { return !opened_.empty(); }

  // The loop's clock, which the test feeds.
  LoopClock::TimePoint Now() const { return wait_.Now(); }

  bool PageChosen() const { return loop_->PageChosen(); }

  bool foundWhenOpened = false;

 private:
  inline static const ProbeTarget kStandIn{Endpoint{*IPAddr::Parse("fe80::ff"), 22091, ""}, {}};

  void End(const std::string& page, const ProbeOutcome& outcome) {
    const ProbeTarget target = TargetOf(page);
    if (running_[page] > 0) {
      running_[page]--;
    } else {
      held_.front()->Started(target);
    }
    held_.front()->Ended(target, outcome);
    loop_->Turn(wait_.Now());
  }

  std::vector<UdpSocket> devices_;
  testing::FedWait wait_;
  std::optional<DiscoveryLoop> loop_;
  std::vector<ProbeSink*> held_;  // the sink of each device's probe, in their order
  std::map<std::string, int> running_;  // the test's probes started and not ended, by page
  size_t ended_ = 0;
  std::vector<std::string> opened_;
};

constexpr const char* kV4 = "http://198.51.100.10:22091/DISCOVER.html";
constexpr const char* kLinkLocal = "http://[fe80::10]:22091/DISCOVER.html";
constexpr const char* kLinkLocal2 = "http://[fe80::20]:22091/DISCOVER.html";
constexpr const char* kGlobal6 = "http://[2001:db8::10]:22091/DISCOVER.html";

TEST(SearchLoopPageTest, ALoadablePageIsPreferredWithinTheGrace) {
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
    t.EndNextProbe();
    t.EndNextProbe();
    EXPECT_EQ(t.Finish(), std::vector<std::string>{c.want});
    EXPECT_TRUE(std::holds_alternative<PageOpened>(*t.WaitOutcome()));
  }
}

TEST(SearchLoopPageTest, AHeldPageIsOpenedWhenTheGraceEnds) {
  Search t;
  t.Start(1, 50ms);
  const auto t0 = t.Now();
  t.Page(kLinkLocal);
  t.Page(kLinkLocal2);
  // The sender is not done: only the end of the grace can open the page, and it does then,
  // not when a wait that forgot the hold gives up.
  EXPECT_EQ(t.WaitOpened(), std::vector<std::string>{kLinkLocal});
  EXPECT_EQ(t.Now() - t0, 50ms) << "not opened as the grace ended";
  EXPECT_TRUE(t.foundWhenOpened);
  t.Page(kV4);
  EXPECT_FALSE(t.WaitOutcome(20ms)) << "returned before the sender was done";
  t.EndNextProbe();
  EXPECT_EQ(t.Finish(), std::vector<std::string>{kLinkLocal});
  EXPECT_TRUE(std::holds_alternative<PageOpened>(*t.WaitOutcome()));
}

TEST(SearchLoopPageTest, AHeldPageIsOpenedWhenTheLastSenderIsDone) {
  Search t;
  t.Start(2, 1h);
  t.Page(kLinkLocal);
  t.EndNextProbe();
  t.RunFor(20ms);
  EXPECT_FALSE(t.Opened()) << "opened while a sender could still offer a loadable page";
  t.EndNextProbe();
  EXPECT_EQ(t.Finish(), std::vector<std::string>{kLinkLocal});
  EXPECT_TRUE(t.PageChosen());
  EXPECT_TRUE(std::holds_alternative<PageOpened>(*t.WaitOutcome()));
}

TEST(SearchLoopPageTest, AHeldPageWaitsForARunningLoadableProbe) {
  // On a busy computer the IPv4 probe of a dual-stack device may end after the grace: its page
  // is opened all the same.
  Search t;
  t.Start(1, 50ms);
  t.ProbeStarted(kV4);
  t.Page(kLinkLocal);
  t.RunFor(150ms);
  EXPECT_FALSE(t.Opened()) << "opened the held page while a loadable probe ran";
  t.Page(kV4);
  EXPECT_EQ(t.WaitOpened(), std::vector<std::string>{kV4});
  t.EndNextProbe();
  EXPECT_EQ(t.Finish(), std::vector<std::string>{kV4});

  // One that fails ends the hold.
  Search u;
  u.Start(1, 50ms);
  u.ProbeStarted(kV4);
  u.Page(kLinkLocal);
  u.RunFor(150ms);
  EXPECT_FALSE(u.Opened());
  u.ProbeFailed(kV4);
  EXPECT_EQ(u.WaitOpened(), std::vector<std::string>{kLinkLocal});
  u.EndNextProbe();
  EXPECT_EQ(u.Finish(), std::vector<std::string>{kLinkLocal});
}

// The page choice at moments the test gives: what comes, when, and what is opened when.
TEST(PageChoiceTest, HoldsAnUnloadablePageForTheGraceAndForRunningLoadableProbes) {
  using TimePoint = PageChoice::TimePoint;
  const TimePoint t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  // One step: news (or none: the time passes, or the last sender done, with allSendersDone), its moment,
  // and the page that must be opened then (empty: none).
  struct Step {
    std::optional<ProbeNews> news;
    int ms;
    std::string opened;
    bool allSendersDone = false;
  };
  auto started = [](const char* page) { return ProbeNews{.page = page}; };
  auto answered = [](const char* page) {
    return ProbeNews{.page = page, .ended = true, .answered = true};
  };
  auto failed = [](const char* page) { return ProbeNews{.page = page, .ended = true}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a loadable page at once", {{answered(kV4), 0, kV4}}},
      {"a held page at the end of the grace",
       {{answered(kLinkLocal), 0, ""}, {std::nullopt, 999, ""}, {std::nullopt, 1000, kLinkLocal}}},
      {"a loadable page within the grace",
       {{answered(kLinkLocal), 0, ""}, {answered(kGlobal6), 400, kGlobal6}}},
      {"the first unloadable page is the one held",
       {{answered(kLinkLocal), 0, ""}, {answered(kLinkLocal2), 500, ""},
        {std::nullopt, 1000, kLinkLocal}}},
      {"a loadable probe running at the grace's end holds it on until its page",
       {{started(kV4), 0, ""}, {answered(kLinkLocal), 5, ""}, {std::nullopt, 3000, ""},
        {answered(kV4), 9000, kV4}}},
      {"until it fails",
       {{started(kV4), 0, ""}, {answered(kLinkLocal), 5, ""}, {failed(kV4), 2000, kLinkLocal}}},
      {"a loadable probe that fails within the grace leaves the grace as it was",
       {{started(kV4), 0, ""}, {answered(kLinkLocal), 5, ""}, {failed(kV4), 100, ""},
        {std::nullopt, 1004, ""}, {std::nullopt, 1005, kLinkLocal}}},
      {"a loadable probe started after the page came holds it too",
       {{answered(kLinkLocal), 0, ""}, {started(kV4), 900, ""}, {std::nullopt, 1500, ""},
        {failed(kV4), 1600, kLinkLocal}}},
      {"unloadable probes running do not hold it",
       {{started(kLinkLocal2), 0, ""}, {answered(kLinkLocal), 0, ""},
        {std::nullopt, 1000, kLinkLocal}}},
      {"the last sender done ends the hold at once",
       {{started(kV4), 0, ""}, {answered(kLinkLocal), 0, ""},
        {std::nullopt, 10, kLinkLocal, true}}},
      {"nothing after the first choice",
       {{answered(kV4), 0, kV4}, {answered(kGlobal6), 1, ""}, {answered(kLinkLocal), 2, ""},
        {std::nullopt, 5000, "", true}}},
      {"no page, nothing to open", {{started(kV4), 0, ""}, {failed(kV4), 10, "", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageChoice choice(1000ms);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.ms);
      std::optional<std::string> page =
          step.news ? choice.Take(*step.news, at(step.ms)) : choice.HoldOver(at(step.ms), false);
      if (!step.news && step.allSendersDone) page = choice.HoldOver(at(step.ms), true);
      EXPECT_EQ(page.value_or(""), step.opened);
      // The deadline it gives is the moment the held page would be opened without news.
      if (auto deadline = choice.HoldDeadline()) {
        EXPECT_FALSE(choice.HoldOver(*deadline - 1ms, false).has_value());
      }
    }
  }
}

TEST(SearchLoopPageTest, NoPageNoChoice) {
  Search t;
  t.Start(2, 1h);
  t.EndNextProbe();
  t.EndNextProbe();
  EXPECT_TRUE(t.Finish().empty());
  EXPECT_FALSE(t.PageChosen());
  EXPECT_TRUE(std::holds_alternative<NoneFound>(*t.WaitOutcome()));
}

TEST(SearchLoopPageTest, AFailedLaunchReturnsAtOnceWithItsError) {
  // However the page was chosen: on arrival, at the end of the hold, or once the last sender is done.
  struct Case {
    const char* name;
    std::vector<std::string> offers;
    int probesEndedFirst;  // senders' probes ended before the wait is expected to return
  } cases[] = {
      {"loadable", {kV4}, 0},
      {"held until the grace ends", {kLinkLocal}, 0},
      {"held until the last sender is done", {kLinkLocal}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Search t;
    t.Start(2, c.probesEndedFirst > 0 ? 1h : 50ms, Error{"no browser could be started"});
    for (const std::string& page : c.offers) t.Page(page);
    for (int i = 0; i < c.probesEndedFirst; i++) t.EndNextProbe();
    // No further probe ends: the wait must not wait for the senders once the launch failed.
    const auto t0 = t.Now();
    std::optional<SearchOutcome> outcome = t.WaitOutcome(10s);
    EXPECT_LE(t.Now() - t0, 50ms) << "returned after the launch";
    ASSERT_TRUE(outcome.has_value()) << "still waiting after the failed launch";
    const LaunchFailed* failed = std::get_if<LaunchFailed>(&*outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.text, "no browser could be started");
    EXPECT_TRUE(t.PageChosen()) << "the senders stop reading all the same";
    EXPECT_EQ(t.Finish(), std::vector<std::string>{c.offers[0]});
  }
}

}  // namespace
}  // namespace vk
