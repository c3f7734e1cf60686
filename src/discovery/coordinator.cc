#include "discovery/coordinator.h"

namespace vk {

void SendVelkasterFindOnAllIntferfaces(bool, bool, int64_t) {}

}  // namespace vk
