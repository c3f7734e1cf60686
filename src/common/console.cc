#include "common/console.h"

#include <utility>

#include "common/sys.h"

namespace vk {

void WriteOut(std::string_view text) {
  WriteStdStream(StdStream::kOut, text);
}

void WriteErr(std::string_view text) {
  WriteStdStream(StdStream::kErr, text);
}

Console::Console() : out_(WriteOut), err_(WriteErr) {}

Console::Console(Writer out, Writer err) : out_(std::move(out)), err_(std::move(err)) {}

}  // namespace vk
