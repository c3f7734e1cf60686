#pragma once

#include <string>
#include <string_view>

namespace vk {

// Protocol texts (header lines, URL parts, environment lists) are ASCII whatever the locale:
// these helpers look at ASCII only and leave every other byte as it is.

// s without its leading and trailing white space (space, tab, line feed, vertical tab, form
// feed, carriage return).
std::string_view Trim(std::string_view s);

// s with the letters A to Z lower-cased.
std::string Lower(std::string_view s);

}  // namespace vk
