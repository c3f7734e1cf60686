// Command lines of any bytes through the flag parser: the arguments are the input split on NUL
// bytes. Parsing never crashes and is pure; an error message has one of the documented shapes,
// and a value it quotes decodes back to exactly the value given. Quote's text is printable
// (no raw control byte, valid UTF-8) and decodes back to its input; a parsed number prints and
// parses back to itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/quote.h"
#include "common/text.h"
#include "flow/flags.h"

namespace {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<uint32_t> Hex(std::string_view digits) {
  uint32_t v = 0;
  for (char ch : digits) {
    int d = ch >= '0' && ch <= '9'   ? ch - '0'
            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// Reads one quoted text at the start of s (as Quote writes it) and returns the bytes it stands
// for; *used gets its length. Absent when s does not start with a well-formed quoted text.
std::optional<std::string> Unquote(std::string_view s, size_t* used) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size();) {
    char ch = s[i];
    if (ch == '"') {
      *used = i + 1;
      return out;
    }
    if (ch != '\\') {
      out += ch;
      i++;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[i + 1];
    const char* simple = "\"\\abfnrtv";
    const char* value = "\"\\\a\b\f\n\r\t\v";
    if (const char* p = std::char_traits<char>::find(simple, 9, e)) {
      out += value[p - simple];
      i += 2;
      continue;
    }
    size_t width = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (width == 0 || i + 2 + width > s.size()) return std::nullopt;
    auto v = Hex(s.substr(i + 2, width));
    if (!v) return std::nullopt;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      AppendUtf8(out, *v);
    }
    i += 2 + width;
  }
  return std::nullopt;
}

bool ValidUtf8WithoutControls(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b < 0x80) {
      i++;
      continue;
    }
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (len == 0 || b > 0xF4 || i + len > s.size()) return false;
    char32_t c = b & (0x3F >> (len - 1));
    for (size_t k = 1; k < len; k++) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    // C1 controls and the line and paragraph separators would break a message line.
    if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
    i += len;
  }
  return true;
}

void CheckQuote(std::string_view text) {
  std::string q = vk::Quote(text);
  if (!ValidUtf8WithoutControls(q)) __builtin_trap();
  size_t used = 0;
  auto back = Unquote(q, &used);
  if (!back || used != q.size() || *back != text) __builtin_trap();
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// An "invalid ... value" message: the quoted value must decode to a value the arguments hold,
// and the reason must be the one the value's own parse gives.
void CheckValueMessage(std::string_view msg, std::string_view prefix,
                       const std::vector<std::string>& args, bool boolean) {
  std::string_view rest = msg.substr(prefix.size());
  size_t used = 0;
  auto value = Unquote(rest, &used);
  if (!value) __builtin_trap();
  bool held = false;
  for (const std::string& a : args) held = held || a.find(*value) != std::string::npos;
  if (!held) __builtin_trap();
  rest.remove_prefix(used);
  std::string reason;
  if (boolean) {
    if (!StartsWith(rest, " for -v: ") && !StartsWith(rest, " for -i: ")) __builtin_trap();
    reason = std::string(rest.substr(9));
    auto parsed = vk::ParseBoolValue(*value);
    if (parsed.ok() || parsed.error().text != reason) __builtin_trap();
  } else {
    if (!StartsWith(rest, " for flag -n: ")) __builtin_trap();
    reason = std::string(rest.substr(14));
    auto parsed = vk::ParseWholeNumber(*value);
    if (parsed.ok() || parsed.error().text != reason) __builtin_trap();
  }
}

void CheckNumber(std::string_view text) {
  auto parsed = vk::ParseWholeNumber(text);
  if (!parsed.ok()) {
    const std::string& why = parsed.error().text;
    if (why != "parse error" && why != "value out of range") __builtin_trap();
    return;
  }
  auto again = vk::ParseWholeNumber(std::to_string(parsed.value()));
  if (!again.ok() || again.value() != parsed.value()) __builtin_trap();
  // Plain decimal text is checked against a wide accumulation.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '0' || digits.size() > 19) return;
  __int128 v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return;
    v = v * 10 + (ch - '0');
  }
  if (negative) v = -v;
  if (v != parsed.value()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (size > 0) {
    for (size_t start = 0;;) {
      size_t end = input.find('\0', start);
      args.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  vk::ParsedCommandLine parsed = vk::ParseFlags(args);
  vk::ParsedCommandLine again = vk::ParseFlags(args);
  if (parsed.index() != again.index()) __builtin_trap();
  if (const auto* bad = std::get_if<vk::FlagError>(&parsed)) {
    const std::string& msg = bad->message;
    if (msg != std::get<vk::FlagError>(again).message) __builtin_trap();
    if (StartsWith(msg, "invalid boolean value ")) {
      CheckValueMessage(msg, "invalid boolean value ", args, true);
    } else if (StartsWith(msg, "invalid value ")) {
      CheckValueMessage(msg, "invalid value ", args, false);
    } else if (msg != "flag needs an argument: -n" && !StartsWith(msg, "bad flag syntax: -") &&
               !StartsWith(msg, "flag provided but not defined: -")) {
      __builtin_trap();
    }
  } else if (const auto* flags = std::get_if<vk::Flags>(&parsed)) {
    const auto& f2 = std::get<vk::Flags>(again);
    if (flags->verbose != f2.verbose || flags->info != f2.info || flags->attempts != f2.attempts)
      __builtin_trap();
  }

  CheckQuote(input);
  for (const std::string& a : args) CheckNumber(a);
  std::string usage = vk::UsageText(input);
  if (!StartsWith(usage, "Usage of ") || usage.back() != '\n') __builtin_trap();
  return 0;
}
