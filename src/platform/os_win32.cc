#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string_view>

#include "platform/os.h"
#include "platform/win32_util.h"

namespace vk {

std::string EnvironmentSpelling(std::string_view name) {
  const std::wstring wanted = Widen(name);
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c; };
  std::string spelled(name);
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return spelled;
  // "NAME=VALUE" entries one after another, each ended by a NUL, the block by an empty one;
  // entries that begin with '=' are the shell's per-drive folders.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view e(entry);
    const size_t eq = e.find(L'=', 1);
    if (eq == std::wstring_view::npos || eq != wanted.size()) continue;
    if (std::equal(wanted.begin(), wanted.end(), e.begin(),
                   [&](wchar_t a, wchar_t b) { return lower(a) == lower(b); })) {
      spelled = Narrow(e.substr(0, eq));
      break;
    }
  }
  FreeEnvironmentStringsW(block);
  return spelled;
}

Result<std::string> AbsolutePath(const std::string& name) {
  std::wstring wide = Widen(name);
  DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return Error{"getwd: " + SystemMessage(GetLastError())};
  std::wstring full(need, L'\0');
  DWORD n = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  if (n == 0 || n >= need) return Error{"getwd: " + SystemMessage(GetLastError())};
  full.resize(n);
  return Narrow(full);
}

PathStyle NativePathStyle() {
  return PathStyle::kWindows;
}

Result<OsFile> OsFile::OpenReadWrite(const std::string& path, int perm) {
  // Only the owner-write bit has a Windows meaning: without it the file is created read-only.
  DWORD attributes = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself instead of its target,
  // so OPEN_ALWAYS never creates or opens anything a link names; the link is refused below.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error{SystemMessage(GetLastError())};
  OsFile f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Error{SystemMessage(GetLastError())};
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Error{SystemMessage(kErrorStoppedOnSymlink)};
  }
  return f;
}

Result<FileInfo> OsFile::Info() const {
  if (handle_ == kClosed) return Error{SystemMessage(ERROR_INVALID_HANDLE)};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Error{SystemMessage(GetLastError())};
  constexpr DWORD kNotData =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  bool regular = GetFileType(h) == FILE_TYPE_DISK && (info.dwFileAttributes & kNotData) == 0;
  return FileInfo{regular, info.nNumberOfLinks};
}

Status OsFile::Truncate() {
  if (handle_ == kClosed) return Error{SystemMessage(ERROR_INVALID_HANDLE)};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
    return Error{SystemMessage(GetLastError())};
  }
  return std::nullopt;
}

Status OsFile::Write(std::string_view data) {
  if (handle_ == kClosed) return Error{SystemMessage(ERROR_INVALID_HANDLE)};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return Error{SystemMessage(GetLastError())};
    }
    if (written == 0) return Error{SystemMessage(ERROR_WRITE_FAULT)};
    data.remove_prefix(written);
  }
  return std::nullopt;
}

Status OsFile::Close() {
  if (handle_ == kClosed) return Error{SystemMessage(ERROR_INVALID_HANDLE)};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = kClosed;
  if (!CloseHandle(h)) return Error{SystemMessage(GetLastError())};
  return std::nullopt;
}

}  // namespace vk
