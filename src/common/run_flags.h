#pragma once

namespace vk {

// The run's output flags: -i (list the devices, open no page) and -v (explain each step).
struct RunFlags {
  bool info = false;
  bool verbose = false;
};

}  // namespace vk
