/* A stand-in for Windows' netsh.exe in the installer's tests (Wine has no firewall): appends its
   command line, as UTF-8, as one line to the file that NETSH_LOG names, and ends with status 0
   (that of a rule added or deleted). */
#include <windows.h>

int main(void) {
  wchar_t path[MAX_PATH];
  if (GetEnvironmentVariableW(L"NETSH_LOG", path, MAX_PATH) == 0) return 1;
  const wchar_t* line = GetCommandLineW();
  char text[8192];
  int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, text, sizeof text - 1, NULL, NULL);
  if (n <= 0) return 1;
  text[n - 1] = '\n';
  HANDLE log = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (log == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  BOOL ok = WriteFile(log, text, (DWORD)n, &written, NULL);
  CloseHandle(log);
  return ok && written == (DWORD)n ? 0 : 1;
}
