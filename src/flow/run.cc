#include "flow/run.h"

namespace vk {

int RunMain(int, char**) {
  return 0;
}

}  // namespace vk
