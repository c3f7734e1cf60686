#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vkdev {

// Writes event lines to standard output and, when opened, to a log file. One write per line per
// sink, so a test reading the output never sees a partial line; used from the loop thread only.
class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends to path (created when missing); an error names the file.
  vk::Status OpenFile(const std::string& path);
  // Writes line plus a line feed to every sink; write failures are ignored.
  void Line(std::string_view line);

 private:
  int fileFd_ = -1;
};

// text quoted for a log line: printable ASCII kept, quote and backslash escaped, every other byte
// as \xNN, so hostile request bytes can never break the one-line-per-event form.
std::string Quote(std::string_view text);

}  // namespace vkdev
