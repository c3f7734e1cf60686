#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "common/loop_clock.h"

namespace vk {

class DatagramBatch;

// The IP version a socket option or a control record is for.
enum class IpFamily { kV4, kV6 };

// The family of ip: IPv4 for the 4-byte and the IPv4-mapped forms, else IPv6.
inline IpFamily FamilyOf(const IPAddr& ip) {
  return ip.Is4Form() ? IpFamily::kV4 : IpFamily::kV6;
}

// One UDP socket, IPv4 or IPv6, owned by one owner at a time; movable, not copyable.
// It closes itself when its owner lets it go (destroyed, or assigned another socket); an owner
// that must close it at a set point calls Close there.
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
  ~UdpSocket();

  // The bound local address; for IPv6 the zone is the interface name of the scope id.
  Result<Endpoint> LocalAddr() const;

  // Takes the datagrams waiting, in arrival order, as many as the batch has room for (where the
  // system reads one at a time, just one), each cut to the batch's slot sizes and with its source
  // (IPv6 sources carry their zone); leaves the batch empty when none is waiting. Never waits
  // and keeps no time: a caller waits for datagrams with SocketWait and reads what came. Fails on
  // a closed socket and with the system's reason.
  Status ReadBatch(DatagramBatch& batch);

  // Sends one datagram with the given ancillary bytes (may be empty) to an endpoint.
  Status WriteMsg(std::span<const uint8_t> data, std::span<const uint8_t> oob, const Endpoint& to);

  // Asks for per-datagram packet information (destination address, interface) on reads, with
  // the option of family.
  Status EnablePacketInfo(IpFamily family);

  // Asks for the socket's count of dropped datagrams with every datagram read (see
  // DatagramBatch::Slot::drops); refused where the system keeps no such count (Windows).
  Status EnableDropCount();

  // How many datagrams the system has dropped on this socket so far because its receive buffer
  // was full (and for any other reason it counts); an error where the system does not tell.
  Result<int64_t> DropCount() const;

  // The receive buffer the system granted this socket, in bytes, as the system reports it.
  Result<int> ReceiveBufferSize() const;

  // Closes the socket; later calls fail. Closing twice is harmless.
  Status Close();

  int fd() const { return fd_; }

  // A failed read's error: the socket's local address and the reason why.
  Error ReadError(const std::string& why) const;

 private:
  int fd_ = -1;
  bool ipv6_ = false;
};

// Room for the datagrams of one batch read, allocated once and reused by every read: a number of
// slots, each with a fixed payload size and control-data size.
class DatagramBatch {
 public:
  // One datagram held: its payload and control data (cut to the slot sizes) and its source.
  // drops: the socket's drop count when the datagram was queued, where its control data carried
  // one (after EnableDropCount; the system adds it only once the count is above 0).
  struct Slot {
    std::span<const uint8_t> data;
    std::span<const uint8_t> oob;
    Endpoint from;
    std::optional<uint32_t> drops;
  };

  DatagramBatch(size_t slots, size_t dataSize, size_t oobSize);

  // Datagrams the last read put in, and room for any read.
  size_t size() const { return count_; }
  size_t slots() const { return slots_.size(); }
  // Datagram i (below size()) of the last read.
  const Slot& operator[](size_t i) const { return slots_[i]; }

 private:
  friend class UdpSocket;
  std::span<uint8_t> DataRoom(size_t i) { return {data_.get() + i * dataSize_, dataSize_}; }
  std::span<uint8_t> OobRoom(size_t i) { return {oob_.get() + i * oobSize_, oobSize_}; }

  size_t dataSize_;
  size_t oobSize_;
  // Left uncleared: only what a read wrote is ever handed out, and a socket that gets no
  // datagram never touches (and so never faults in) the pages of its room.
  std::unique_ptr<uint8_t[]> data_;
  std::unique_ptr<uint8_t[]> oob_;
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// Hands out a socket's datagrams one at a time, in arrival order, while taking them from the
// system in batches: each TryRead hands out the next datagram already taken, or else takes a new
// batch from the system.
class DatagramReader {
 public:
  // Reads socket, which must outlive the reader, in batches of up to slots datagrams.
  DatagramReader(UdpSocket& socket, size_t slots, size_t dataSize, size_t oobSize);

  // The next datagram, nullptr when none is waiting, or the error of the read; the datagram stays
  // valid until the next call.
  Result<const DatagramBatch::Slot*> TryRead();

  // Whether datagrams already taken from the system wait to be handed out: the next TryRead then
  // makes no system call.
  bool Buffered() const { return next_ < batch_.size(); }

 private:
  UdpSocket& socket_;
  DatagramBatch batch_;
  size_t next_ = 0;
};

// A socket that a wait watches (a discovery socket, an HTTP connection of a probe), with what it
// waits for.
struct SocketWatch {
  int fd = -1;
  bool readable = false;
  bool writable = false;
};

// The watch of a discovery socket: a datagram to read.
inline SocketWatch ReadableWatch(const UdpSocket& socket) {
  return SocketWatch{.fd = socket.fd(), .readable = true};
}

// What a wait found on a watched socket: a set of these flags, none when nothing happened.
inline constexpr uint8_t kWatchReadable = 1;
inline constexpr uint8_t kWatchWritable = 2;
inline constexpr uint8_t kWatchError = 4;

// How many watched sockets one wait serves well at once: where a wait costs in proportion to its
// sockets and more, fewer connections run at once.
size_t MaxWatchedSockets();

// What a loop waits with: its clock, and one wait for its watched sockets, up to a moment of
// that clock. SocketWait is the system's; a test hands in one that feeds time.
class LoopWait : public LoopClock {
 public:
  // Waits until one of watches is ready for what it waits for or has failed, or until deadline
  // (on this clock; absent: no end) has passed; events then holds one set of kWatch flags per
  // watch, none for a watch of a closed socket (fd below 0), which is never ready. It may also
  // return early with no cause: the caller looks at what it waits for each time. Errors carry
  // the system's reason.
  virtual Status Wait(std::span<const SocketWatch> watches, std::optional<TimePoint> deadline,
                      std::vector<uint8_t>& events) = 0;
};

// The system's wait (poll on Linux, WSAPoll on Windows) on the system's steady clock, for any
// number of sockets at once.
class SocketWait final : public LoopWait {
 public:
  TimePoint Now() const override;
  Status Wait(std::span<const SocketWatch> watches, std::optional<TimePoint> deadline,
              std::vector<uint8_t>& events) override;

 private:
  std::vector<SocketWatch> open_;  // the watches of open sockets in the current wait
  std::vector<size_t> at_;         // the index in watches of each of open_
  std::vector<uint8_t> got_;
};

// The per-datagram control record: what the packet information of one datagram tells.
struct ControlMessage {
  IPAddr dst;
  int ifIndex = 0;
};

// Serialises packet information for a send: source address src on interface ifIndex, in the
// form of family. Empty where the platform has none.
std::vector<uint8_t> MarshalPacketInfo(IpFamily family, const IPAddr& src, int ifIndex);

// Parses received control data into cm, filling only the fields the data carries; an error for
// malformed data (fields parsed before the fault stay set).
Status ParseControlMessage(std::span<const uint8_t> data, ControlMessage& cm);

}  // namespace vk
