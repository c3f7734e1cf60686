#include "platform/console_window.h"

#include <windows.h>

#include <conio.h>

namespace vk {

uint32_t ConsoleProcessCount() {
  // Two places tell one process from several; the call returns the whole count either way.
  DWORD ids[2];
  return GetConsoleProcessList(ids, 2);
}

void WaitForKeyPress() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
  FlushConsoleInputBuffer(in);
  _getch();
}

}  // namespace vk
