#pragma once

#include <string>
#include <string_view>

namespace vk {

// Text in double quotes with escapes: \" \\ \a \b \f \n \r \t \v, \xHH for other control bytes,
// DEL and each byte of invalid UTF-8, \uHHHH or \UHHHHHHHH for non-printable code points;
// printable UTF-8 is kept as is. The quoted text is valid UTF-8 without raw control bytes, so a
// hostile value can neither break a line nor hide its own bytes.
std::string Quote(std::string_view text);

}  // namespace vk
