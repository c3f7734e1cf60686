#pragma once

// The system calls behind OpenConnectionSocket, defined once per platform (tcp_posix.cc,
// tcp_win32.cc) for the shared tcp.cc; errors carry SocketErrorText's words.

#include <cstddef>

#include "common/error.h"
#include "platform/tcp.h"

struct sockaddr;

namespace vk {

// A socket of family, type and protocol that programs the tool starts do not inherit.
Result<NativeSocket> NewConnectionSocket(int family, int type, int protocol);

// Binds s to the address addr of len bytes.
Status BindSocket(NativeSocket s, const sockaddr* addr, size_t len);

// Closes s; a failure is ignored (the socket was never used).
void CloseSocket(NativeSocket s);

}  // namespace vk
