#include "discovery/page_choice.h"

#include <optional>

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

std::optional<std::string> PageChoice::HoldOver(TimePoint now, bool allSendersDone) {
  if (chosen_ || !held_) return std::nullopt;
  if (allSendersDone || (now >= graceEnd_ && loadableRunning_ <= 0)) return Choose(*held_);
  return std::nullopt;
}

std::optional<PageChoice::TimePoint> PageChoice::HoldDeadline() const {
  if (chosen_ || !held_ || loadableRunning_ > 0) return std::nullopt;
  return graceEnd_;
}

}  // namespace vk
