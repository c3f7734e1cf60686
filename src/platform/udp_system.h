#pragma once

// The system calls behind UdpSocket's shared members (udp.cc), defined once per platform
// (udp_posix.cc, udp_win32.cc) with the reading of datagrams and their control data. A socket is
// the int UdpSocket holds; errors carry the system's own reason.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "platform/udp.h"

struct sockaddr_storage;

namespace vk {

// A UDP socket of the IPv6 (ipv6) or IPv4 family that programs the tool starts do not inherit.
// On Windows it is also kept from reporting an earlier send's "port unreachable" as a failed read.
Result<int> NewDatagramSocket(bool ipv6);

// Sets the integer socket option name of level to value.
Status SetSocketOption(int fd, int level, int name, int value);

// Asks for a receive buffer of size bytes, beyond the system's cap where the process may; the
// system grants what it will, and a refusal is ignored.
void RequestReceiveBuffer(int fd, int size);

// The integer socket option name of level.
Result<int> GetSocketOption(int fd, int level, int name);

// Binds fd to the address ss of len bytes.
Status BindDatagramSocket(int fd, const sockaddr_storage& ss, size_t len);

// The address fd is bound to.
Status LocalSocketAddress(int fd, sockaddr_storage& ss);

// Sends data to the address ss of len bytes, with the ancillary bytes oob (may be empty; Windows
// sends none).
Status SendDatagram(int fd, std::span<const uint8_t> data, std::span<const uint8_t> oob,
                    const sockaddr_storage& ss, size_t len);

// Closes fd.
Status CloseDatagramSocket(int fd);

// The bits of a poll entry's returned events that say a watched socket is readable, writable or
// failed; poll and WSAPoll name them differently.
struct PollBits {
  short readable;
  short writable;
  short failed;
};

// The kWatch flags that the returned events revents of one watched socket say, read by bits.
uint8_t WatchEvents(short revents, const PollBits& bits);

// Waits up to timeoutMs (-1: without end) for one of watches (open sockets) to be ready or
// failed; sets events[j] to the kWatch flags of watches[j] (sized by the caller). With nothing to
// wait on it only waits out timeoutMs, and fails without an end. A signal may end the wait early,
// with nothing ready.
Status PollSockets(std::span<const SocketWatch> watches, int timeoutMs,
                   std::vector<uint8_t>& events);

}  // namespace vk
