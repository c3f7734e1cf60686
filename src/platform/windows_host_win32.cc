#include <windows.h>

#include <vector>

#include "platform/windows_host.h"
#include "platform/win32_util.h"

namespace vk {
namespace {

RegRead ReadOf(LONG status) {
  return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND ? RegRead::kMissing
                                                                          : RegRead::kUnreadable;
}

// A key opened for reading in the 64-bit view (the one the firewall keeps its store in, whatever
// the reader's bitness), closed at the end of its scope.
class OpenKey {
 public:
  explicit OpenKey(const std::string& path) {
    status_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(path).c_str(), 0,
                            KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key_);
  }
  ~OpenKey() {
    if (status_ == ERROR_SUCCESS) RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  LONG status() const { return status_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  LONG status_;
};

// UTF-16 string data as stored: its length in bytes, possibly ending in one or more NULs.
std::string StringData(const std::vector<BYTE>& data, DWORD bytes) {
  std::wstring_view text(reinterpret_cast<const wchar_t*>(data.data()), bytes / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return Narrow(text);
}

class RealWindowsHost : public WindowsHost {
 public:
  RegDword ReadDword(const std::string& key, const std::string& name) const override {
    OpenKey k(key);
    if (k.status() != ERROR_SUCCESS) return {ReadOf(k.status()), 0};
    DWORD type = 0, value = 0, size = sizeof value;
    LONG status = RegQueryValueExW(k.get(), Widen(name).c_str(), nullptr, &type,
                                   reinterpret_cast<BYTE*>(&value), &size);
    if (status != ERROR_SUCCESS) return {ReadOf(status), 0};
    if (type != REG_DWORD || size != sizeof value) return {RegRead::kUnreadable, 0};
    return {RegRead::kFound, value};
  }

  RegStrings ReadStrings(const std::string& key) const override {
    RegStrings out;
    OpenKey k(key);
    if (k.status() != ERROR_SUCCESS) {
      out.read = ReadOf(k.status());
      return out;
    }
    DWORD count = 0, maxName = 0, maxData = 0;
    LONG status = RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &count, &maxName, &maxData, nullptr, nullptr);
    if (status != ERROR_SUCCESS) {
      out.read = RegRead::kUnreadable;
      return out;
    }
    std::vector<wchar_t> name(maxName + 1);
    std::vector<BYTE> data(maxData + sizeof(wchar_t));
    for (DWORD i = 0;; ++i) {
      DWORD nameLen = static_cast<DWORD>(name.size()), dataLen = static_cast<DWORD>(data.size());
      DWORD type = 0;
      status =
          RegEnumValueW(k.get(), i, name.data(), &nameLen, nullptr, &type, data.data(), &dataLen);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status == ERROR_MORE_DATA) {
        // A value that grew since the sizes were taken: read the rest with room for it.
        name.resize(name.size() * 2 + 256);
        data.resize(data.size() * 2 + 4096);
        --i;
        continue;
      }
      if (status != ERROR_SUCCESS) {
        out.read = RegRead::kUnreadable;
        out.values.clear();
        return out;
      }
      if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
      out.values.emplace_back(Narrow(std::wstring_view(name.data(), nameLen)),
                              StringData(data, dataLen));
    }
    out.read = RegRead::kFound;
    return out;
  }

  std::optional<std::string> Environment(const std::string& name) const override {
    const std::wstring wide = Widen(name);
    std::vector<wchar_t> buf(256);
    for (;;) {
      SetLastError(ERROR_SUCCESS);
      DWORD n = GetEnvironmentVariableW(wide.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
      buf.resize(n);
    }
  }

  std::string ProgramPath() const override {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return "";
      if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
      buf.resize(buf.size() * 2);  // cut short: the path is longer than the buffer
    }
  }
};

}  // namespace

const WindowsHost& SystemWindowsHost() {
  static const RealWindowsHost kRegistry;
  return kRegistry;
}

}  // namespace vk
