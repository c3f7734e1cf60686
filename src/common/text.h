#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vk {

// Protocol texts (header lines, URL parts, environment lists) and command-line values are ASCII
// whatever the locale: these helpers look at ASCII only and leave every other byte as it is.

// s without its leading and trailing white space (space, tab, line feed, vertical tab, form
// feed, carriage return).
std::string_view Trim(std::string_view s);

// s with the letters A to Z lower-cased.
std::string Lower(std::string_view s);

// A signed 64-bit whole number: optional sign, then decimal, 0x/0X hex, 0o/0O or leading-0 octal,
// or 0b/0B binary, with single underscores between digits or right after a base prefix. Errors:
// "parse error" for any other form, "value out of range" for a well-formed value beyond 64 bits.
Result<int64_t> ParseWholeNumber(std::string_view text);

}  // namespace vk
