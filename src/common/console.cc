#include "common/console.h"

#include <utility>

#include "common/sys.h"

namespace vk {
namespace {

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void WriteOut(std::string_view text) {
  if (Sink()) {
    Sink()(text);
    return;
  }
  WriteStdStream(StdStream::kOut, text);
}

void WriteErr(std::string_view text) {
  WriteStdStream(StdStream::kErr, text);
}

void SetOutputSinkForTest(std::function<void(std::string_view)> sink) {
  Sink() = std::move(sink);
}

}  // namespace vk
