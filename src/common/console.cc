/*
 * Passes text to the two standard streams and keeps a process-wide flag for error text.
 */
#include "common/console.h"

#include <atomic>
#include <utility>

#include "common/sys.h"

namespace vk {

void WriteOut(std::string_view text) {
  WriteStdStream(StdStream::kOut, text);
}

namespace {
std::atomic<bool> wroteToStderr{false};
}  // namespace

void WriteErr(std::string_view text) {
  // Empty text leaves the flag alone; nothing here resets it to false.
  if (!text.empty()) wroteToStderr.store(true);
  WriteStdStream(StdStream::kErr, text);
}

bool WroteToStderr() {
  return wroteToStderr.load();
}

Console::Console() : out_(WriteOut), err_(WriteErr) {}

Console::Console(Writer out, Writer err) : out_(std::move(out)), err_(std::move(err)) {}

}  // namespace vk
