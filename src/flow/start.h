#pragma once

// The rules of vkfind-start.exe, the launcher that the Windows Start-menu entry runs: it starts
// a search in a folder of the user's own and keeps its window open when the search said
// something on standard error. Plain functions of their inputs; the launcher's Windows calls are
// in start_win32.cc.

#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

// The prompt written on standard error before the launcher waits for a key.
inline constexpr std::string_view kHoldPrompt = "Press any key to close this window.\n";

// The name of the folder, under the user's local application-data folder, that the search runs
// in; the no-devices page is written there.
inline constexpr std::wstring_view kSearchFolderName = L"vkfind";

// The arguments of a Windows command line, as given after its program name: the name ends at
// the first space or tab, or, when it starts with a double quote, at the next double quote (a
// program name has no escapes); the blanks after it are skipped. Empty when there are none.
std::wstring_view ArgumentsAfterProgram(std::wstring_view commandLine);

// The command line that starts program with arguments (already in command-line form, passed on
// unchanged): the program's path in double quotes, then a space and the arguments when there are
// any.
std::wstring ChildCommandLine(std::wstring_view program, std::wstring_view arguments);

// The folder the search runs in: kSearchFolderName inside localAppData. Empty when localAppData
// is not an absolute path (a drive letter, colon and backslash, or a UNC path), so a search never
// runs in a folder relative to wherever the launcher was started.
std::wstring SearchFolder(std::wstring_view localAppData);

// Whether the launcher, or vkfind.exe itself, waits for a key before it ends: only when the run
// wrote something on standard error (a line the user has to be able to read) and the program is
// the only process left on its console, that is, Windows made the console for it (the Start
// menu, a double-click) and closes the window when it ends. Run from a console window, a script
// or a pipe, or with no console at all (consoleProcesses 0), it never waits. Under the launcher
// vkfind.exe shares the launcher's console, so only the launcher waits.
bool HoldsWindow(bool wroteToStderr, uint32_t consoleProcesses);

}  // namespace vk
