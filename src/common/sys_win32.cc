#include <windows.h>

#include <algorithm>

#include "common/sys.h"

namespace vk {

void WriteStdStream(StdStream stream, std::string_view text) {
  // WriteFile hands the bytes over as they are: lines end in a bare line feed, as elsewhere.
  HANDLE h = GetStdHandle(stream == StdStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

struct tm LocalTime(time_t t) {
  struct tm local {};
  localtime_s(&local, &t);
  return local;
}

void ExitProcessNow(int status) {
  // TerminateProcess ends every thread at once and runs no DLL or CRT shutdown code, which
  // ExitProcess would (and which may wait on locks held by the threads it cuts off).
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace vk
