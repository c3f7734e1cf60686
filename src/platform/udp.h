#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/ip.h"

namespace vk {

// One UDP socket, IPv4 or IPv6, owned by exactly one task at a time; movable, not copyable.
// The destructor does not close it: sockets are closed explicitly by their owner, and the ones
// nobody closes are left to the operating system at process end.
class UdpSocket {
 public:
  struct Options {
    bool broadcast = false;  // SO_BROADCAST set to 1 (IPv4 only)
    bool reuseAddr = false;  // SO_REUSEADDR set to 1 before bind; a refusal is ignored
    int receiveBuffer = 0;   // kernel receive buffer asked for, in bytes; 0 keeps the default
  };

  // Opens a socket of the endpoint's family (an absent IP means IPv4 any address) and binds it;
  // an IPv6 zone names the interface (or is its number). Errors carry the system's reason.
  static Result<UdpSocket> Open(const Endpoint& local, Options options);

  UdpSocket() = default;
  UdpSocket(UdpSocket&& other) noexcept { *this = std::move(other); }
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool IsIPv6() const { return ipv6_; }

  // The bound local address; for IPv6 the zone is the interface name of the scope id.
  Result<Endpoint> LocalAddr() const;

  // Every later read fails with a timeout error once this moment has passed.
  Status SetReadDeadline(std::chrono::steady_clock::time_point deadline);

  struct Datagram {
    size_t n = 0;     // payload bytes stored in the buffer (at most its size)
    size_t oobn = 0;  // control-data bytes stored in the ancillary buffer
    Endpoint from;    // the source address; IPv6 sources carry their zone
  };

  // Waits for one datagram until the read deadline; a longer datagram is cut to buf's size.
  Result<Datagram> ReadMsg(std::span<uint8_t> buf, std::span<uint8_t> oob);

  // Sends one datagram with the given ancillary bytes (may be empty) to an endpoint.
  Status WriteMsg(std::span<const uint8_t> data, std::span<const uint8_t> oob, const Endpoint& to);

  // Asks for per-datagram packet information (destination address, interface) on reads;
  // ipv4 selects the IPv4 or the IPv6 option.
  Status EnablePacketInfo(bool ipv4);

  // Closes the socket; later calls fail. Closing twice is harmless.
  Status Close();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ipv6_ = false;
  bool hasDeadline_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

// The per-datagram control record: what the packet information of one datagram tells.
struct controlMessage {
  int TTL = 0;
  IPAddr Src;
  IPAddr Dst;
  int IfIndex = 0;
};

// Serialises packet information for a send: source address src on interface ifIndex, in the
// IPv4 or IPv6 form. Empty where the platform has none.
std::vector<uint8_t> MarshalPacketInfo(bool ipv4, const IPAddr& src, int ifIndex);

// Parses received control data into cm, filling only the fields the data carries; an error for
// malformed data (fields parsed before the fault stay set).
Status ParseControlMessage(std::span<const uint8_t> data, controlMessage& cm);

}  // namespace vk
