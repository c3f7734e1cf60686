#include "probe/base_address.h"

#include <string>

namespace vk {

std::string BaseAddress(const Endpoint& addr) {
  if (!addr.ip.Is4Form() && addr.ip.size() == 16) {
    return "http://[" + addr.ip.String() + "]:" + std::to_string(kVkidPort);
  }
  return "http://" + addr.String();
}

}  // namespace vk
