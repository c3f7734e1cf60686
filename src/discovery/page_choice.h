#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk {

// How long a page that no browser can load (an IPv6 link-local device's, handed over without a
// zone) is held back for a loadable one at least. A dual-stack device's IPv4 reply and probe come
// within milliseconds of its IPv6 ones on a local link, and a second is short next to the
// five-second reply window that the run waits out anyway. On a busy computer the IPv4 probe may
// take longer: the page is then held on while it runs (see PageChoice).
inline constexpr std::chrono::milliseconds kLinkLocalPageGrace{1000};

// What the probes of a search tell of themselves, as the page choice takes it (without -i): once
// that a probe started, and once that it ended, with or without an answer over HTTP.
struct ProbeNews {
  std::string page;       // the device's page address, http://.../DISCOVER.html
  bool ended = false;     // false: the probe started
  bool answered = false;  // it ended with an HTTP answer: page is the device's page to open
};

// True when a browser can load the page address as it stands: false only for an http://[...]
// address whose host is an IPv6 link-local address, which a browser cannot reach without the
// zone that page addresses never carry.
bool PageIsLoadable(std::string_view page);

// The choice of the page to open from what the probes tell, at the moments its caller gives.
// The first loadable page that comes is chosen at once. The first unloadable page is held: it is
// chosen once grace has passed since it came and no probe of a loadable page that has started is
// still running (each ends within its own time limit), or when every sender is done, unless
// a loadable page came first. Nothing is chosen after the first choice.
class PageChoice {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit PageChoice(std::chrono::milliseconds grace) : grace_(grace) {}

  // Takes what a probe told at now; returns the page to open now, if any.
  std::optional<std::string> Take(const ProbeNews& news, TimePoint now);

  // The held page when its hold is over at now, allSendersDone telling whether every sender is
  // done; absent otherwise.
  std::optional<std::string> HoldOver(TimePoint now, bool allSendersDone);

  // The moment at which HoldOver would give the held page without further news: the end of the
  // grace while no loadable probe runs; absent when nothing is held or only news can end the hold.
  std::optional<TimePoint> HoldDeadline() const;

 private:
  std::optional<std::string> Choose(std::string page);

  const std::chrono::milliseconds grace_;
  bool chosen_ = false;
  std::optional<std::string> held_;  // the first unloadable page
  TimePoint graceEnd_{};
  int64_t loadableRunning_ = 0;  // probes of loadable pages started and not ended
};

}  // namespace vk
