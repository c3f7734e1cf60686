#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/windows_host.h"

namespace vk::testing {

// A Windows host with the registry values given, by key path, and the environment and program
// path given; keys in unreadable fail every read. Counts the registry reads made.
class FakeWindowsHost : public WindowsHost {
 public:
  std::map<std::string, std::map<std::string, uint32_t>> dwords;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> strings;
  std::set<std::string> unreadable;
  std::map<std::string, std::string> env;  // by lower-cased name
  std::string program;
  mutable int reads = 0;

  RegDword ReadDword(const std::string& key, const std::string& name) const override {
    ++reads;
    if (unreadable.count(key)) return {RegRead::kUnreadable, 0};
    auto k = dwords.find(key);
    if (k == dwords.end()) return {};
    auto v = k->second.find(name);
    if (v == k->second.end()) return {};
    return {RegRead::kFound, v->second};
  }
  RegStrings ReadStrings(const std::string& key) const override {
    ++reads;
    if (unreadable.count(key)) return {RegRead::kUnreadable, {}};
    auto k = strings.find(key);
    if (k == strings.end()) return {};
    return {RegRead::kFound, k->second};
  }
  std::optional<std::string> Environment(const std::string& name) const override {
    auto it = env.find(Lower(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::string ProgramPath() const override { return program; }
};

}  // namespace vk::testing
