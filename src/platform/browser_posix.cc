#include "platform/browser.h"

namespace vk {

Status OpenInBrowser(const std::string&) {
  return Error{"no browser support yet"};
}
void SetBrowserOpenerForTest(std::function<Status(const std::string&)>) {}

}  // namespace vk
