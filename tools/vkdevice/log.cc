#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "net.h"

namespace vkdev {

Logger::~Logger() {
  if (fileFd_ >= 0) close(fileFd_);
}

vk::Status Logger::OpenFile(const std::string& path) {
  fileFd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fileFd_ < 0) return SysError("open log file " + path);
  return std::nullopt;
}

static void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Logger::Line(std::string_view line) {
  std::string s(line);
  s += '\n';
  WriteAll(STDOUT_FILENO, s);
  if (fileFd_ >= 0) WriteAll(fileFd_, s);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

}  // namespace vkdev
