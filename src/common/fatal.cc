/*
 * Formats the stamped fatal line and ends the process through ExitProcessNow.
 */
#include "common/fatal.h"

#include <cstdio>
#include <ctime>

#include "common/sys.h"

namespace vk {

std::string FatalLine(std::string_view text, const struct tm& t) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line = stamp;
  line += text;
  // The stamp ends in a space, so back() is valid even for empty text.
  if (line.back() != '\n') line += '\n';
  return line;
}

void ExitNow(int status) {
  ExitProcessNow(status);
}

}  // namespace vk
