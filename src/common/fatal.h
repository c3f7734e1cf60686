#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vk {

// The fatal log line for text at the given local time: "YYYY/MM/DD HH:MM:SS text", ended by a
// line feed unless text already ends with one.
std::string FatalLine(std::string_view text, const struct tm& localTime);

// Writes the fatal log line (local time now) to standard error and ends the process at once with
// status 1: no destructors, no exit handlers, other threads end with the process.
[[noreturn]] void FatalLog(std::string_view text);

// An absent error does nothing; any other error goes through FatalLog and does not return.
// Called only from the initial thread.
void check(const Status& err);

// Ends the process at once with the given status, without destructors or waiting for threads.
[[noreturn]] void ExitNow(int status);

}  // namespace vk
