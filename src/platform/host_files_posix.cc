#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host_files.h"

namespace vk {
namespace {

// Files that the diagnostics read are a line or a few dozen: this is far beyond any of them.
constexpr size_t kReadLimit = 64 * 1024;

class PosixHostFiles : public HostFiles {
 public:
  std::optional<std::string> Read(const std::string& path) const override {
    // O_NONBLOCK: a FIFO planted at the path must not hold the run.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    while (out.size() < kReadLimit) {
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, kReadLimit - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  std::vector<std::string> List(const std::string& dir) const override {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
    return names;
  }
};

}  // namespace

const HostFiles& SystemHostFiles() {
  static const PosixHostFiles kFiles;
  return kFiles;
}

}  // namespace vk
