#pragma once

// The few system services the console and the fatal log stand on; they live here, below the
// platform layer, so that everything above can print and end the process.

#include <ctime>
#include <string_view>

namespace vk {

// The process's standard streams as the console layer writes them.
enum class StdStream { kOut, kErr };

// Writes every byte of text to the stream unchanged (no line-end translation), retrying short
// writes; failures are ignored.
void WriteStdStream(StdStream stream, std::string_view text);

// The local calendar time of t in the system's time zone.
struct tm LocalTime(time_t t);

// Ends the process at once with status: no destructors, no exit handlers, other threads end with
// it; buffered data that was not written yet is lost.
[[noreturn]] void ExitProcessNow(int status);

}  // namespace vk
