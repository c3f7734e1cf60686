#include "platform/sockaddr.h"

#include <net/if.h>

#include <string>

namespace vk {

uint32_t InterfaceIndexByName(const std::string& name) {
  return if_nametoindex(name.c_str());
}

std::string IndexToZone(uint32_t index) {
  if (index == 0) return "";
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(index, name)) return name;
  return std::to_string(index);
}

}  // namespace vk
