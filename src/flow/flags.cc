#include "flow/flags.h"

#include <array>
#include <optional>

#include "common/quote.h"
#include "common/text.h"

namespace vk {
namespace {

const char* const kParseError = "parse error";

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

}  // namespace

// Only these exact spellings match, so "tRUE", "yes" and an empty text give the error.
Result<bool> ParseBoolValue(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return Error{kParseError};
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
    flags.attempts = parsed.value();
  }
  return flags;
}

std::string UsageText(std::string_view programName) {
  std::string out = "Usage of " + std::string(programName) + ":\n";
  for (const FlagDef& def : kFlagDefs) {
    std::string entry = "  -" + std::string(def.name);
    // "  -n int" is 8 characters, over the limit of 4 below, so its usage text moves to the next
    // line.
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
