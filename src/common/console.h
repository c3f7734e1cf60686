#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "common/ip.h"

namespace vk {

// Writes text to standard output in one write, so lines of concurrent tasks never mix;
// thread-safe, never fails visibly (a closed output is ignored).
void WriteOut(std::string_view text);

// Writes text to standard error in one write; thread-safe.
void WriteErr(std::string_view text);

// Replaces the standard-output writer (tests capture lines with it); nullptr restores the
// default. Not to be called while other threads print.
void SetOutputSinkForTest(std::function<void(std::string_view)> sink);

// The default text form of one operand of line printing.
inline std::string Text(std::string_view s) {
  return std::string(s);
}
inline std::string Text(const char* s) {
  return std::string(s);
}
inline std::string Text(const std::string& s) {
  return s;
}
inline std::string Text(const IPAddr& ip) {
  return ip.String();
}
inline std::string Text(const Endpoint& ep) {
  return ep.String();
}
inline std::string Text(const Error& e) {
  return e.text;
}
template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)std::string Text(T v) {
  return std::to_string(v);
}
inline std::string Text(bool b) {
  return b ? "true" : "false";
}

// Line printing: the operands' text forms joined by one space, ended by a line feed, in one write.
template <typename... A>
void Println(const A&... a) {
  std::string line;
  ((line += Text(a), line += ' '), ...);
  if (line.empty()) line.push_back(' ');
  line.back() = '\n';
  WriteOut(line);
}

}  // namespace vk
