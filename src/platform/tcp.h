#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/ip.h"

struct sockaddr;

namespace vk {

// A socket as the host names it: a descriptor on POSIX, a SOCKET handle on Windows.
using NativeSocket = std::intptr_t;

// Opens a socket of family, type and protocol (as the HTTP library asks for one) for a connection
// to dst, that programs the tool starts do not inherit, and binds it to local unless local's IP
// is absent. An IPv6 link-local dst without a zone gets the link of local's zone: device URLs
// carry no zone, and the system refuses a link-local connect without one. Errors, the socket
// already closed: "socket: REASON", "bind LOCAL: REASON" and "bind LOCAL: local address family
// does not match the device's", with REASON in SocketErrorText's words.
Result<NativeSocket> OpenConnectionSocket(int family, int type, int protocol,
                                          const Endpoint& local, sockaddr* dst);

// The reason for a socket error code the system reported (errno, or a Winsock code on Windows),
// in the same words on every platform for the errors connections meet ("Connection refused",
// "No route to host", ...); the system's own text for any other code.
std::string SocketErrorText(long code);

// What a socket error code the system reported (errno, or a Winsock code on Windows) means for a
// connection.
enum class SocketErrorKind {
  kUnreachable,  // no way to the network or host
  kRefused,      // the peer refused the connection
  kReset,        // the connection was reset or aborted
  kTimedOut,     // the system gave up waiting for the peer
  kOther,
};
SocketErrorKind ClassifySocketError(long code);

// Once per process, before many connections at once: a write to a connection that the peer has
// closed becomes an error rather than a signal that ends the process, and the soft open-files
// limit is raised to the hard one. Returns how many descriptors the process may then hold
// (SIZE_MAX where the system sets no such limit). Failures are ignored.
size_t PrepareProcessForConnections();

}  // namespace vk
