#pragma once

// Reads the text a man page quotes from a program, for tests that hold the page against the
// code. Only the man(7) requests the pages use are understood.

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::testing::manpage {

// The whole file, or nothing when it cannot be read.
inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text of one input line with roff's escapes resolved (\- \e \& \(lq \(rq \(aq, the escaped
// space, font changes); a line of a font request (.B, .BI, .RB, ...) becomes its words, and any
// other request line, a comment included, is nothing.
inline std::optional<std::string> LineText(std::string_view line) {
  std::string text;
  if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
    const size_t end = line.find(' ');
    const std::string_view request = line.substr(1, end == std::string_view::npos ? end : end - 1);
    const bool alternating = request == "BI" || request == "IB" || request == "BR" ||
                             request == "RB" || request == "IR" || request == "RI";
    if (request != "B" && request != "I" && !alternating) return std::nullopt;
    // The arguments, split on spaces; double quotes group words.
    std::vector<std::string> args;
    std::string_view rest = end == std::string_view::npos ? "" : line.substr(end + 1);
    while (!rest.empty()) {
      if (rest[0] == ' ') {
        rest.remove_prefix(1);
      } else if (rest[0] == '"') {
        const size_t close = rest.find('"', 1);
        args.emplace_back(rest.substr(1, close == std::string_view::npos ? close : close - 1));
        rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
      } else {
        const size_t space = rest.find(' ');
        args.emplace_back(rest.substr(0, space));
        rest.remove_prefix(space == std::string_view::npos ? rest.size() : space);
      }
    }
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0 && !alternating) text += ' ';
      text += args[i];
    }
  } else {
    text = line;
  }

  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == '-' || c == ' ') {
      out += c;
    } else if (c == 'e') {
      out += '\\';
    } else if (c == 'f' && i + 1 < text.size()) {
      ++i;  // a font change prints nothing
    } else if (c == '(' && i + 2 < text.size()) {
      const std::string_view glyph = std::string_view(text).substr(i + 1, 2);
      out += glyph == "aq" ? "'" : glyph == "lq" || glyph == "rq" ? "\"" : "?";
      i += 2;
    } else if (c != '&') {
      out += '?';  // an escape these pages do not use
    }
  }
  return out;
}

// What stands between the comment lines `.\" begin NAME` and `.\" end NAME`, from the line feed
// that ends the first; absent when the page has no such block.
inline std::optional<std::string_view> BlockBody(std::string_view page, std::string_view name) {
  const std::string begin = ".\\\" begin " + std::string(name) + "\n";
  const std::string end = ".\\\" end " + std::string(name) + "\n";
  const size_t from = page.find(begin);
  if (from == std::string_view::npos) return std::nullopt;
  const size_t to = page.find(end, from);
  if (to == std::string_view::npos) return std::nullopt;
  const size_t start = from + begin.size() - 1;
  return page.substr(start, to - start);
}

// The text lines of the block NAME (see BlockBody), one element each; empty without the block.
inline std::vector<std::string> Block(std::string_view page, std::string_view name) {
  std::vector<std::string> lines;
  std::optional<std::string_view> block = BlockBody(page, name);
  if (!block) return lines;
  std::string_view body = block->substr(1);
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    if (std::optional<std::string> text = LineText(body.substr(0, nl))) {
      lines.push_back(std::move(*text));
    }
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
  }
  return lines;
}

// The tags of the .TP entries of the block NAME, as the page prints them.
inline std::vector<std::string> Tags(std::string_view page, std::string_view name) {
  std::vector<std::string> tags;
  std::optional<std::string_view> body = BlockBody(page, name);
  if (!body) return tags;
  for (size_t at = body->find("\n.TP\n"); at != std::string_view::npos;
       at = body->find("\n.TP\n", at + 1)) {
    std::string_view tag = body->substr(at + 5);
    if (std::optional<std::string> text = LineText(tag.substr(0, tag.find('\n')))) {
      tags.push_back(std::move(*text));
    }
  }
  return tags;
}

}  // namespace vk::testing::manpage
