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

SearchOutcome AwaitSenders(int64_t pendingSenders, RunState& state, Chan<bool>& sendersFinishedCh,
                           const BrowserOpener& open, std::chrono::milliseconds grace) {
  // Sets the flag first: the senders end their reads once it is set, whatever the launch gives.
  auto choose = [&](const std::string& page) -> Status {
    state.hostFound.store(true);
    return open(page);
  };
  std::optional<std::string> held;  // the first page, when no browser can load it
  std::chrono::steady_clock::time_point heldUntil;

  while (pendingSenders > 0) {
    if (state.hostFound.load()) {
      (void)sendersFinishedCh.Receive();
      pendingSenders--;
      continue;
    }
    // A waiting page is served before a waiting report: a sender reports only after its probes
    // ended, so its device's page may already be parked when its report comes.
    auto got = ReceiveEitherUntil(*state.hostCh, sendersFinishedCh,
                                  held ? std::optional(heldUntil) : std::nullopt);
    if (!got) {
      if (Status err = choose(*held)) return LaunchFailed{std::move(*err)};
      continue;
    }
    if (got->index() == 1) {
      pendingSenders--;
      continue;
    }
    std::string& page = std::get<0>(*got);
    if (PageIsLoadable(page)) {
      if (Status err = choose(page)) return LaunchFailed{std::move(*err)};
    } else if (!held) {
      held = std::move(page);
      heldUntil = std::chrono::steady_clock::now() + grace;
    }
  }
  if (state.hostFound.load()) return PageOpened{};
  // Every sender reported while a page was held: no other page can come now.
  if (!held) return NoneFound{};
  if (Status err = choose(*held)) return LaunchFailed{std::move(*err)};
  return PageOpened{};
}

}  // namespace vk
