#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace vk {

// name made absolute against the current working directory, in the system's own path form
// (drive letter and backslashes on Windows); an error when the working directory is unknown.
Result<std::string> AbsolutePath(const std::string& name);

// name as the process environment spells it: on Windows, where a variable is found whatever the
// case of its name, the stored spelling of the one that name finds (name itself when none does);
// elsewhere name itself.
std::string EnvironmentSpelling(std::string_view name);

// How a system writes paths: on Windows a backslash separates names as "/" does; on POSIX
// systems it is a character that a name may hold.
enum class PathStyle { kPosix, kWindows };

// The style of this system's paths, the one AbsolutePath returns.
PathStyle NativePathStyle();

// What the system reports of an open file.
struct FileInfo {
  bool regular = false;  // a plain file of data: not a directory, device, pipe or link
  uint64_t links = 0;    // how many names (hard links) the file has
};

// A file opened by OsFile::OpenReadWrite; owned by the caller, who closes it with Close.
class OsFile {
 public:
  OsFile() = default;
  ~OsFile() {
    if (handle_ != kClosed) (void)Close();
  }
  OsFile(OsFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
  OsFile& operator=(OsFile&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // Opens path for reading and writing at its first byte, creating it when absent with the
  // permission bits perm (on Windows only the owner-write bit counts: without it the file is
  // read-only); an existing file is left as it is. A symbolic link (on Windows any reparse point)
  // as the last component is never followed: it fails to open, and neither the link nor what it
  // names is touched. Bytes are written as given, never translated. Errors carry the system's
  // reason alone (e.g. "Permission denied", "Too many levels of symbolic links").
  static Result<OsFile> OpenReadWrite(const std::string& path, int perm);

  // The kind and link count of the open file; the system's reason on failure.
  Result<FileInfo> Info() const;

  // Empties the file and moves back to its first byte; the system's reason on failure.
  Status Truncate();

  // Writes every byte of data (short writes continue); the system's reason on failure.
  Status Write(std::string_view data);

  // Closes the file; later calls fail. The system's reason when closing reports a lost write.
  Status Close();

 private:
  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;  // a descriptor, or a Windows file handle
};

}  // namespace vk
