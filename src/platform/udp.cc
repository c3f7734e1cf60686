#include "platform/udp.h"

namespace vk {

Error UdpSocket::ReadError(const std::string& why) const {
  auto local = LocalAddr();
  return Error{"read udp " + (local.ok() ? local.value().String() : std::string("?")) + ": " + why};
}

Status UdpSocket::DeadlineError() const {
  if (hasDeadline_ && std::chrono::steady_clock::now() >= deadline_) {
    return ReadError("i/o timeout");
  }
  return std::nullopt;
}

DatagramBatch::DatagramBatch(size_t slots, size_t dataSize, size_t oobSize)
    : dataSize_(dataSize),
      oobSize_(oobSize),
      data_(std::make_unique_for_overwrite<uint8_t[]>(slots * dataSize)),
      oob_(std::make_unique_for_overwrite<uint8_t[]>(slots * oobSize)),
      slots_(slots) {}

DatagramReader::DatagramReader(UdpSocket& socket, size_t slots, size_t dataSize, size_t oobSize)
    : socket_(socket), batch_(slots, dataSize, oobSize) {}

Result<const DatagramBatch::Slot*> DatagramReader::Read(const std::function<void()>& beforeWait) {
  if (Buffered()) {
    if (socket_.fd() < 0) return Error{"use of closed network connection"};
    if (auto late = socket_.DeadlineError()) return *late;
    return &batch_[next_++];
  }
  next_ = 0;
  if (auto err = socket_.ReadBatch(batch_, false)) return *err;
  if (batch_.size() == 0) {
    if (beforeWait) beforeWait();
    if (auto err = socket_.ReadBatch(batch_, true)) return *err;
  }
  return &batch_[next_++];
}

}  // namespace vk
