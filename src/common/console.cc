#include "common/console.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vk {
namespace {

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void WriteOut(std::string_view text) {
  if (Sink()) {
    Sink()(text);
    return;
  }
  WriteAll(1, text);
}

void WriteErr(std::string_view text) {
  WriteAll(2, text);
}

void SetOutputSinkForTest(std::function<void(std::string_view)> sink) {
  Sink() = std::move(sink);
}

}  // namespace vk
