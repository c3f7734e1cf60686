/*
 * Works on text alone: no system call is made, and no folder is checked for existence. The
 * launcher cuts its own arguments off with ArgumentsAfterProgram and gives them to
 * ChildCommandLine, so quotes and spacing inside them survive; SearchFolder gives the folder, or
 * an empty string that the caller must treat as failure.
 */
#include "flow/start.h"

namespace vk {

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

bool IsAbsoluteWindowsPath(std::wstring_view path) {
  if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) {
    const wchar_t drive = path[0];
    return (drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z');
  }
  // A UNC path needs a server name after its two backslashes, so a third backslash there is
  // refused.
  return path.size() >= 3 && path.substr(0, 2) == L"\\\\" && path[2] != L'\\';
}

}  // namespace

std::wstring_view ArgumentsAfterProgram(std::wstring_view commandLine) {
  size_t end = 0;
  if (!commandLine.empty() && commandLine[0] == L'"') {
    const size_t quote = commandLine.find(L'"', 1);
    end = quote == std::wstring_view::npos ? commandLine.size() : quote + 1;
  } else {
    while (end < commandLine.size() && !IsBlank(commandLine[end])) ++end;
  }
  while (end < commandLine.size() && IsBlank(commandLine[end])) ++end;
  return commandLine.substr(end);
}

std::wstring ChildCommandLine(std::wstring_view program, std::wstring_view arguments) {
  std::wstring line = L"\"";
  line += program;
  line += L'"';
  if (!arguments.empty()) {
    line += L' ';
    line += arguments;
  }
  return line;
}

std::wstring SearchFolder(std::wstring_view localAppData) {
  if (!IsAbsoluteWindowsPath(localAppData)) return {};
  std::wstring folder(localAppData);
  // back() needs a non-empty string, which the check above guarantees with its minimum of three
  // characters.
  if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  folder += kSearchFolderName;
  return folder;
}

bool HoldsWindow(bool wroteToStderr, uint32_t consoleProcesses) {
  return wroteToStderr && consoleProcesses == 1;
}

}  // namespace vk
