// Received control data of any shape through the packet-information parser.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copy into an exact-size heap buffer so any read past the end is caught.
  std::vector<uint8_t> buf(data, data + size);
  vk::ControlMessage cm;
  (void)vk::ParseControlMessage(buf, cm);
  (void)cm.dst.String();
  return 0;
}
