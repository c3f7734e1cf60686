#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os.h"

namespace vk {

std::string EnvironmentSpelling(std::string_view name) {
  return std::string(name);
}

namespace {

std::string Reason(int err) {
  return std::strerror(err);
}

}  // namespace

Result<std::string> AbsolutePath(const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Error{"getwd: " + Reason(errno)};
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  if (cwd.back() != '/') cwd += '/';
  return cwd + name;
}

PathStyle NativePathStyle() {
  return PathStyle::kPosix;
}

Result<OsFile> OsFile::OpenReadWrite(const std::string& path, int perm) {
  // O_NOFOLLOW: a link in the last component fails with ELOOP, dangling or not, and O_CREAT then
  // creates nothing at its target.
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) return Error{Reason(errno)};
  OsFile f;
  f.handle_ = fd;
  return f;
}

Result<FileInfo> OsFile::Info() const {
  if (handle_ == kClosed) return Error{Reason(EBADF)};
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return Error{Reason(errno)};
  return FileInfo{S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_nlink)};
}

Status OsFile::Truncate() {
  if (handle_ == kClosed) return Error{Reason(EBADF)};
  int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return Error{Reason(errno)};
  return std::nullopt;
}

Status OsFile::Write(std::string_view data) {
  if (handle_ == kClosed) return Error{Reason(EBADF)};
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{Reason(errno)};
    }
    if (n == 0) return Error{Reason(EIO)};
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

Status OsFile::Close() {
  if (handle_ == kClosed) return Error{Reason(EBADF)};
  int fd = static_cast<int>(handle_);
  handle_ = kClosed;
  if (::close(fd) != 0) return Error{Reason(errno)};
  return std::nullopt;
}

}  // namespace vk
