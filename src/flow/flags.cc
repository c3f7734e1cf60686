#include "flow/flags.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace vk {
namespace {

const char* const kParseError = "parse error";
const char* const kRangeError = "value out of range";

// One defined flag, as the usage listing shows it.
struct FlagDef {
  std::string_view name;
  bool isBool;
  std::string_view usage;
  std::string_view defaultText;  // empty when the default is the kind's zero value
};

// Listed in byte order of the names, the order of the usage listing.
constexpr std::array<FlagDef, 3> kFlagDefs{{
    {"i", true, "Show all devices (dont launch web page)", ""},
    {"n", false, "Number of retries", "2"},
    {"v", true, "Verbose show more information", ""},
}};

const FlagDef* FindFlag(std::string_view name) {
  for (const FlagDef& def : kFlagDefs) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Code points that print as \u or \U escapes although they are valid: control characters,
// separators other than the ASCII space, format characters, private use and noncharacters.
// Unassigned code points are not listed; they are kept as they are.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range kNonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsPrintable(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& r : kNonPrintable) {
    if (c >= r.first && c <= r.last) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at the start of s into c and returns its length, or 0 when the
// sequence is invalid (bad lead byte, bad continuation, overlong form, surrogate, beyond U+10FFFF).
size_t DecodeUtf8(std::string_view s, char32_t& c) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  size_t len;
  char32_t min;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

int DigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
  return 99;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t c = 0;
    size_t len = DecodeUtf8(text, c);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    std::string_view seq = text.substr(0, len);
    text.remove_prefix(len);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintable(c)) {
      out += seq;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      AppendHex(out, c, 4);
    } else {
      out += "\\U";
      AppendHex(out, c, 8);
    }
  }
  out += '"';
  return out;
}

Result<bool> ParseBoolValue(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return Error{kParseError};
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

ParsedCommandLine ParseFlags(const std::vector<std::string>& args) {
  Flags flags;
  for (size_t next = 0; next < args.size();) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags and is itself dropped
      dashes = 2;
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return FlagError{"bad flag syntax: " + arg};
    }
    ++next;

    std::string_view name = body;
    std::optional<std::string_view> value;
    if (size_t eq = body.find('=', 1); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }

    const FlagDef* def = FindFlag(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") return HelpRequest{};
      return FlagError{"flag provided but not defined: -" + std::string(name)};
    }

    if (def->isBool) {
      bool on = true;
      if (value) {
        Result<bool> parsed = ParseBoolValue(*value);
        if (!parsed.ok()) {
          return FlagError{"invalid boolean value " + Quote(*value) + " for -" + std::string(name) +
                           ": " + parsed.error().text};
        }
        on = parsed.value();
      }
      (name == "v" ? flags.verbose : flags.info) = on;
      continue;
    }

    if (!value) {
      if (next == args.size()) return FlagError{"flag needs an argument: -" + std::string(name)};
      value = args[next++];
    }
    Result<int64_t> parsed = ParseWholeNumber(*value);
    if (!parsed.ok()) {
      return FlagError{"invalid value " + Quote(*value) + " for flag -" + std::string(name) + ": " +
                       parsed.error().text};
    }
    flags.tries = parsed.value();
  }
  return flags;
}

std::string UsageText(std::string_view programName) {
  std::string out = "Usage of " + std::string(programName) + ":\n";
  for (const FlagDef& def : kFlagDefs) {
    std::string entry = "  -" + std::string(def.name);
    if (!def.isBool) entry += " int";
    // A one-letter boolean flag keeps its usage text on its own line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += def.usage;
    if (!def.defaultText.empty()) entry += " (default " + std::string(def.defaultText) + ")";
    out += entry + "\n";
  }
  return out;
}

}  // namespace vk
