// A preload library for the burst benchmark: makes a process see the receive-buffer limit of a
// stock Debian system without changing the machine's own limit (net.core.rmem_max is global).
//
//     LD_PRELOAD=build/bench/librcvbufcap.so PROGRAM ...
//
// setsockopt(SOL_SOCKET, SO_RCVBUFFORCE) fails with EPERM, as for an unprivileged process, and
// a SO_RCVBUF request is cut to 212,992 bytes (Debian's default rmem_max) before the kernel sees
// it, which then grants twice that, as it does for every request. Everything else passes
// through. It works only on programs that reach setsockopt through the shared C library.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// net.core.rmem_max of a stock Debian kernel.
constexpr int kDebianRmemMax = 212992;

using SetsockoptFn = int (*)(int, int, int, const void*, socklen_t);

}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  static auto real = reinterpret_cast<SetsockoptFn>(dlsym(RTLD_NEXT, "setsockopt"));
  if (level == SOL_SOCKET && name == SO_RCVBUFFORCE) {
    errno = EPERM;
    return -1;
  }
  if (level == SOL_SOCKET && name == SO_RCVBUF && value != nullptr && len >= sizeof(int) &&
      *static_cast<const int*>(value) > kDebianRmemMax) {
    int capped = kDebianRmemMax;
    return real(fd, level, name, &capped, sizeof capped);
  }
  return real(fd, level, name, value, len);
}
