#pragma once

#include <cstdint>

#include "common/error.h"

namespace vk {

// Judges a ShellExecuteW call from its return value and the thread's last error code right after
// it: success above 32; otherwise an error from the code (0: "invalid argument", 997: the
// I/O-pending text, any other: the system's message for it).
Status ShellLaunchOutcome(intptr_t result, uint32_t lastError);

}  // namespace vk
