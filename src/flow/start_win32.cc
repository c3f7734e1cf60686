// vkfind-start.exe, the program the Start-menu entry runs. A shortcut starts its program in the
// folder the shortcut names, where the user may not write (the program's own folder under
// Program Files), and Windows closes the window it made as soon as the program ends, before
// anyone can read a line on it. So the launcher runs vkfind.exe (beside it, with its own
// arguments passed on) in a folder of the user's own, on the same console, passes vkfind's
// standard error through, and when anything came on it and the console is the launcher's alone,
// waits for a key before it ends. It ends with vkfind's status.

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <string_view>

#include "flow/start.h"
#include "platform/console_window.h"
#include "platform/win32_util.h"

namespace {

// What the launcher ends with when it could not run the search at all, as vkfind does on a
// fatal error.
constexpr int kFailed = 1;

// How long the launcher waits for vkfind's end before it looks at the pipe again, in
// milliseconds: a line comes through within this, which a reader does not notice, and the
// launcher wakes only a few dozen times a second while a search runs.
constexpr DWORD kPipeLook = 20;

// Ctrl+C and Ctrl+Break reach every process of the console: vkfind ends on them, and the
// launcher lives on to pass its status and keep its line readable. (A handler, unlike ignoring
// the events, is not inherited by vkfind.)
BOOL WINAPI OutliveInterrupt(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

void Write(HANDLE out, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

// The launcher's own fatal line: "vkfind-start: WHAT: REASON".
void Fail(HANDLE err, std::string_view what, DWORD code) {
  Write(err, "vkfind-start: " + std::string(what) + ": " + vk::SystemMessage(code) + "\n");
}

std::wstring OwnFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::wstring LocalAppData() {
  PWSTR path = nullptr;
  std::wstring result;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path))) result = path;
  CoTaskMemFree(path);
  return result;
}

// An inheritable copy of one of the launcher's standard handles, for vkfind (the launcher's own
// may be uninheritable when a script redirected them); null when there is none.
HANDLE Inheritable(DWORD which) {
  HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Runs vkfind.exe in the search folder; wrote tells whether anything came on standard error
// (vkfind's or the launcher's own).
int Search(HANDLE err, bool& wrote) {
  wrote = true;  // until vkfind runs, only a failure of the launcher's own writes anything
  const std::wstring folder = vk::SearchFolder(LocalAppData());
  if (folder.empty()) {
    Fail(err, "no local application-data folder", ERROR_PATH_NOT_FOUND);
    return kFailed;
  }
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) {
      Fail(err, "create " + vk::Narrow(folder), code);
      return kFailed;
    }
  }
  const std::wstring program = OwnFolder() + L"vkfind.exe";

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE errRead = nullptr;
  HANDLE errWrite = nullptr;
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    const DWORD code = GetLastError();
    Fail(err, "pipe", code);
    return kFailed;
  }
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = Inheritable(STD_INPUT_HANDLE);
  start.hStdOutput = Inheritable(STD_OUTPUT_HANDLE);
  start.hStdError = errWrite;
  std::wstring commandLine = vk::ChildCommandLine(program, vk::ArgumentsAfterProgram(GetCommandLineW()));
  PROCESS_INFORMATION child{};
  const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, folder.c_str(), &start, &child);
  const DWORD startError = GetLastError();
  for (HANDLE h : {start.hStdInput, start.hStdOutput, errWrite}) {
    if (h != nullptr) CloseHandle(h);
  }
  if (!started) {
    CloseHandle(errRead);
    Fail(err, "start " + vk::Narrow(program), startError);
    return kFailed;
  }
  CloseHandle(child.hThread);

  // vkfind's standard error, passed through as it comes, until vkfind has ended and the pipe
  // holds nothing more. Not until the pipe's end: a program vkfind starts (the browser, or what
  // the shell starts for it) may inherit the pipe and keep it open long after vkfind ended.
  wrote = false;
  for (bool ended = false;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(errRead, nullptr, 0, nullptr, &available, nullptr)) break;
    if (available > 0) {
      char buffer[4096];
      DWORD n = 0;
      if (!ReadFile(errRead, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
      wrote = true;
      Write(err, std::string_view(buffer, n));
    } else if (ended) {
      break;  // everything vkfind wrote before it ended has been passed on
    } else {
      ended = WaitForSingleObject(child.hProcess, kPipeLook) == WAIT_OBJECT_0;
    }
  }
  CloseHandle(errRead);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = kFailed;
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(child.hProcess);
  return static_cast<int>(status);
}

}  // namespace

int main() {
  SetConsoleCtrlHandler(OutliveInterrupt, TRUE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  bool wrote = false;
  const int status = Search(err, wrote);
  if (vk::HoldsWindow(wrote, vk::ConsoleProcessCount())) {
    Write(err, vk::kHoldPrompt);
    vk::WaitForKeyPress();
  }
  return status;
}
