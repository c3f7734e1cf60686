#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace vk {

// The values of the command line's three flags, with their defaults.
struct Flags {
  bool verbose = false;  // -v
  bool info = false;     // -i
  int64_t attempts = 2;  // -n: find requests per sender
};

// The command line asked for the usage listing (-h, -help, --help, also with "=value").
struct HelpRequest {};

// A bad command line: the one message line (without its line feed) that precedes the usage.
struct FlagError {
  std::string message;
};

// What a command line amounts to.
using ParsedCommandLine = std::variant<Flags, HelpRequest, FlagError>;

// Parses the arguments that follow the program name, left to right, stopping at the first
// non-flag or at "--"; pure (prints nothing, never exits). The first error or help request wins.
ParsedCommandLine ParseFlags(const std::vector<std::string>& args);

// The usage listing for the given program name (argv[0]): five lines, each ended by a line feed.
std::string UsageText(std::string_view programName);

// The value of a boolean flag: 1 t T TRUE true True or 0 f F FALSE false False; otherwise the
// error "parse error".
Result<bool> ParseBoolValue(std::string_view text);

}  // namespace vk
