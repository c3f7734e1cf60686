// Datagram bytes of any length through the reply rule, as a reader sees them: at most the receive
// buffer's size is judged, and bytes beyond the datagram never count.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "discovery/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(vk::kReceiveBufferSize, 'N');
  size_t n = size < buf.size() ? size : buf.size();
  std::memcpy(buf.data(), data, n);
  vk::ReplyKind kind = vk::ClassifyResponse(std::span(buf).first(n));
  std::string_view seen(reinterpret_cast<const char*>(buf.data()), n);
  bool marker = seen.find(vk::kReplyMarker) != std::string_view::npos;
  vk::ReplyKind want = n <= vk::kReplyMinExclusive ? vk::ReplyKind::kIgnored
                       : marker                    ? vk::ReplyKind::kCurrentDevice
                                                   : vk::ReplyKind::kOlderDevice;
  if (kind != want) __builtin_trap();
  return 0;
}
