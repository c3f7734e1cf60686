#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk {

// How a registry read went: a key or value that does not exist is kMissing; one that exists but
// cannot be read (access refused, another type than asked for) is kUnreadable.
enum class RegRead { kFound, kMissing, kUnreadable };

// A DWORD value; value is meaningful when read is kFound.
struct RegDword {
  RegRead read = RegRead::kMissing;
  uint32_t value = 0;
};

// The string values of a key as (name, data) pairs in UTF-8; meaningful when read is kFound.
struct RegStrings {
  RegRead read = RegRead::kMissing;
  std::vector<std::pair<std::string, std::string>> values;
};

// Read-only access to the Windows host as the diagnostics after a search look at it: registry
// values under HKEY_LOCAL_MACHINE, the process's environment and the running program's path,
// which the registry's paths are read against. Tests hand in their own.
class WindowsHost {
 public:
  virtual ~WindowsHost() = default;
  // The DWORD value name of key (a backslash-separated path under HKEY_LOCAL_MACHINE, read in
  // the 64-bit view).
  virtual RegDword ReadDword(const std::string& key, const std::string& name) const = 0;
  // Every string value (REG_SZ, REG_EXPAND_SZ left unexpanded) of key; values of other types
  // are left out.
  virtual RegStrings ReadStrings(const std::string& key) const = 0;
  // The process's environment variable name (looked up without regard to case, as Windows
  // does), or absent.
  virtual std::optional<std::string> Environment(const std::string& name) const = 0;
  // The full path of the running program, as the system reports it; empty when unknown.
  virtual std::string ProgramPath() const = 0;
};

// This system's registry, environment and program path. Elsewhere than on Windows there is no
// Windows host: every key is missing, the environment empty and the program path unknown.
const WindowsHost& SystemWindowsHost();

}  // namespace vk
