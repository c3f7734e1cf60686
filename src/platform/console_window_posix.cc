#include "platform/console_window.h"

namespace vk {

uint32_t ConsoleProcessCount() {
  return 0;
}

void WaitForKeyPress() {}

}  // namespace vk
