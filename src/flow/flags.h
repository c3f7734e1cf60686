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
  int64_t tries = 2;     // -n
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

// A signed 64-bit whole number: optional sign, then decimal, 0x/0X hex, 0o/0O or leading-0 octal,
// or 0b/0B binary, with single underscores between digits or right after a base prefix. Errors:
// "parse error" for any other form, "value out of range" for a well-formed value beyond 64 bits.
Result<int64_t> ParseWholeNumber(std::string_view text);

// Text in double quotes with escapes: \" \\ \a \b \f \n \r \t \v, \xHH for other control bytes,
// DEL and each byte of invalid UTF-8, \uHHHH or \UHHHHHHHH for non-printable code points;
// printable UTF-8 is kept as is.
std::string Quote(std::string_view text);

}  // namespace vk
