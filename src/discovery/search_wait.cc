#include "discovery/search_wait.h"

#include <optional>
#include <variant>

#include "common/ip.h"

namespace vk {

bool PageIsLoadable(std::string_view page) {
  constexpr std::string_view kBracketed = "http://[";
  if (page.substr(0, kBracketed.size()) != kBracketed) return true;
  std::string_view rest = page.substr(kBracketed.size());
  size_t end = rest.find(']');
  if (end == std::string_view::npos) return true;
  std::optional<IPAddr> ip = IPAddr::Parse(rest.substr(0, end));
  return !(ip && !ip->Is4Form() && ip->IsLinkLocalUnicast());
}

std::optional<std::string> PageChoice::Choose(std::string page) {
  chosen_ = true;
  held_.reset();
  return page;
}

std::optional<std::string> PageChoice::Take(const ProbeNews& news, TimePoint now) {
  const bool loadable = PageIsLoadable(news.page);
  if (loadable) loadableRunning_ += news.ended ? -1 : 1;
  if (chosen_ || !news.answered) return HoldOver(now, false);
  if (loadable) return Choose(news.page);
  if (!held_) {
    held_ = news.page;
    graceEnd_ = now + grace_;
  }
  return HoldOver(now, false);
}

std::optional<std::string> PageChoice::HoldOver(TimePoint now, bool allReported) {
  if (chosen_ || !held_) return std::nullopt;
  if (allReported || (now >= graceEnd_ && loadableRunning_ <= 0)) return Choose(*held_);
  return std::nullopt;
}

std::optional<PageChoice::TimePoint> PageChoice::HoldDeadline() const {
  if (chosen_ || !held_ || loadableRunning_ > 0) return std::nullopt;
  return graceEnd_;
}

SearchOutcome AwaitSenders(int64_t pendingSenders, RunState& state, Chan<bool>& sendersFinishedCh,
                           const BrowserOpener& open, std::chrono::milliseconds grace) {
  // Sets the flag first: the senders end their reads once it is set, whatever the launch gives.
  auto choose = [&](const std::string& page) -> Status {
    state.hostFound.store(true);
    return open(page);
  };
  PageChoice choice(grace);
  while (pendingSenders > 0) {
    if (state.hostFound.load()) {
      (void)sendersFinishedCh.Receive();
      pendingSenders--;
      continue;
    }
    // What a probe tells is served before a waiting report: a sender reports only after its
    // probes ended, so its device's page may already be parked when its report comes.
    auto got = ReceiveEitherUntil(*state.probeNews, sendersFinishedCh, choice.HoldDeadline());
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::string> page;
    if (got && got->index() == 1) {
      pendingSenders--;
    } else if (got) {
      page = choice.Take(std::get<0>(*got), now);
    } else {
      page = choice.HoldOver(now, false);
    }
    if (page) {
      if (Status err = choose(*page)) return LaunchFailed{std::move(*err)};
    }
  }
  if (state.hostFound.load()) return PageOpened{};
  // Every sender reported while a page was held: no other page can come now.
  std::optional<std::string> held = choice.HoldOver(std::chrono::steady_clock::now(), true);
  if (!held) return NoneFound{};
  if (Status err = choose(*held)) return LaunchFailed{std::move(*err)};
  return PageOpened{};
}

}  // namespace vk
