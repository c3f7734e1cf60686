#include "common/console.h"

#include <utility>

#include "common/sys.h"

namespace vk {

void WriteOut(std::string_view text) {
  WriteStdStream(StdStream::kOut, text);
}

namespace {
// Written and read on the one thread that runs the program.
bool wroteToStderr = false;
}  // namespace

void WriteErr(std::string_view text) {
  if (!text.empty()) wroteToStderr = true;
  WriteStdStream(StdStream::kErr, text);
}

bool WroteToStderr() {
  return wroteToStderr;
}

Console::Console() : out_(WriteOut), err_(WriteErr) {}

Console::Console(Writer out, Writer err) : out_(std::move(out)), err_(std::move(err)) {}

}  // namespace vk
