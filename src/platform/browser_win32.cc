#include "platform/browser_win32.h"

#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>

#include "platform/browser.h"
#include "platform/win32_util.h"

namespace vk {
namespace {

// Show mode of the browser window: SW_SHOWNORMAL.
constexpr int kShowNormal = 1;

Status OpenWithShell(const std::string& url) {
  // The shell may hand the request to COM-based handlers, which want COM on the calling thread;
  // an earlier initialisation of another kind is fine as well.
  thread_local bool comReady = false;
  if (!comReady) {
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    comReady = true;
  }
  std::wstring file = Widen(url);
  SetLastError(0);
  HINSTANCE r = ShellExecuteW(nullptr, L"", file.c_str(), L"", L"", kShowNormal);
  const DWORD lastError = GetLastError();
  return ShellLaunchOutcome(reinterpret_cast<intptr_t>(r), lastError);
}

}  // namespace

Status ShellLaunchOutcome(intptr_t result, uint32_t lastError) {
  // ShellExecuteW returns a value above 32 when it started the handler; 0 and the shell's
  // codes 1 to 32 all mean that the page was not opened.
  if (result > 32) return std::nullopt;
  switch (lastError) {
    case 0:
      return Error{"invalid argument"};
    case ERROR_IO_PENDING:
      return Error{"Overlapped I/O operation is in progress."};
    default:
      return Error{SystemMessage(lastError)};
  }
}

Status OpenInBrowser(const std::string& url) {
  return OpenWithShell(url);
}

}  // namespace vk
