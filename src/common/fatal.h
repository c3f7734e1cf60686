#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vk {

// The fatal log line for text at the given local time: "YYYY/MM/DD HH:MM:SS text", ended by a
// line feed unless text already ends with one.
std::string FatalLine(std::string_view text, const struct tm& localTime);

// Ends the process at once with the given status, without running static destructors.
[[noreturn]] void ExitNow(int status);

}  // namespace vk
