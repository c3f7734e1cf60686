#include "common/text.h"

#include <cstdint>
#include <limits>

namespace vk {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* const kParseError = "parse error";
const char* const kRangeError = "value out of range";

int DigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
  return 99;
}

}  // namespace

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

Result<int64_t> ParseWholeNumber(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Error{kParseError};

  int base = 10;
  // A base prefix counts as a digit for the underscore rule: "0x_1f" is allowed.
  bool afterDigit = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.remove_prefix(2), afterDigit = true;
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.remove_prefix(2), afterDigit = true;
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.remove_prefix(2), afterDigit = true;
  } else if (s[0] == '0') {
    base = 8;  // the leading 0 stays as a digit of value 0
  }

  // The whole form is checked before the magnitude, so a long malformed value is a parse error.
  bool anyDigit = false;
  for (char ch : s) {
    if (ch == '_') {
      if (!afterDigit) return Error{kParseError};
      afterDigit = false;
    } else if (DigitValue(ch) < base) {
      afterDigit = true;
      anyDigit = true;
    } else {
      return Error{kParseError};
    }
  }
  if (!anyDigit || !afterDigit) return Error{kParseError};

  // Magnitudes up to 2^63 fit; 2^63 itself only with a minus sign.
  const uint64_t limit = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  for (char ch : s) {
    if (ch == '_') continue;
    uint64_t d = static_cast<uint64_t>(DigitValue(ch));
    if (magnitude > (limit - d) / static_cast<uint64_t>(base)) return Error{kRangeError};
    magnitude = magnitude * static_cast<uint64_t>(base) + d;
  }
  if (negative) {
    if (magnitude == limit) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude == limit) return Error{kRangeError};
  return static_cast<int64_t>(magnitude);
}

}  // namespace vk
