#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "common/ip.h"

namespace vk {

// Writes text to standard output in one write, so a line never reaches the stream in pieces;
// never fails visibly (a closed output is ignored). Called on the program's one thread.
void WriteOut(std::string_view text);

// Writes text to standard error in one write; on the program's one thread.
void WriteErr(std::string_view text);

// Whether WriteErr has been handed any text in this process.
bool WroteToStderr();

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

// One printed line: the operands' text forms joined by one space, ended by a line feed.
template <typename... A>
std::string LineOf(const A&... a) {
  std::string line;
  ((line += Text(a), line += ' '), ...);
  if (line.empty()) line.push_back(' ');
  line.back() = '\n';
  return line;
}

// Where the lines of a run go: two writers, each called once per line (or per message). The
// default writes to standard output and standard error; tests hand in their own.
class Console {
 public:
  using Writer = std::function<void(std::string_view)>;

  // Standard output and standard error (WriteOut, WriteErr).
  Console();
  // The given writers, which must be set.
  Console(Writer out, Writer err);

  // Hands text to the output writer in one call.
  void Out(std::string_view text) const { out_(text); }
  // Hands text to the error writer in one call.
  void Err(std::string_view text) const { err_(text); }
  // LineOf the operands, in one call of the output writer.
  template <typename... A>
  void Println(const A&... a) const {
    out_(LineOf(a...));
  }

 private:
  Writer out_;
  Writer err_;
};

}  // namespace vk
