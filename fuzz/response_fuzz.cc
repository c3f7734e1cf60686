// A device's response head of any bytes through the probe's reading path: the head is fed line
// by line, as the HTTP client hands it over, to the tracker that keeps the status and the first
// Location, and a redirect's target is resolved against the device's base address. What is kept
// stays within its cap, and a target that is followed is an http or https URL without control
// bytes or spaces; everything else is refused with an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "probe/response_head.h"

namespace {

constexpr std::string_view kBase = "http://198.51.100.10:22091";

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vk::ResponseHead head;
  bool ended = false;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    size_t len = nl == std::string_view::npos ? input.size() : nl + 1;
    // Each line goes to the tracker in a buffer of its own size, so a read past it is caught.
    std::string line(input.substr(0, len));
    input.remove_prefix(len);
    bool done = head.Feed(line);
    if (done && ended) __builtin_trap();  // the end is reported once
    ended = ended || done;
    if (done && !head.complete()) __builtin_trap();
  }
  if (ended != head.complete()) __builtin_trap();
  if (head.status() < 0 || head.status() > 999) __builtin_trap();
  if (head.location().size() > vk::kMaxLocationBytes) __builtin_trap();
  if (head.locationTooLong() && !head.location().empty()) __builtin_trap();

  std::string location = head.location();
  if (location.empty()) location.assign(reinterpret_cast<const char*>(data), size);
  auto next = vk::ResolveRedirect(std::string(kBase), location);
  if (next.ok()) {
    const std::string& url = next.value();
    if (!StartsWith(url, "http://") && !StartsWith(url, "https://")) __builtin_trap();
    for (unsigned char c : url) {
      if (c <= 0x20 || c == 0x7F) __builtin_trap();
    }
  } else if (next.error().text.empty()) {
    __builtin_trap();
  }
  return 0;
}
