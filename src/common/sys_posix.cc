#include <unistd.h>

#include <cerrno>

#include "common/sys.h"

namespace vk {

void WriteStdStream(StdStream stream, std::string_view text) {
  const int fd = stream == StdStream::kOut ? 1 : 2;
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

struct tm LocalTime(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  return local;
}

void ExitProcessNow(int status) {
  _exit(status);
}

}  // namespace vk
