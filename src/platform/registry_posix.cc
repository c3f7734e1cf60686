#include "platform/registry.h"

namespace vk {
namespace {

// POSIX systems keep no registry; the diagnostics that read one find nothing here.
class NoRegistry : public HostRegistry {
 public:
  RegDword ReadDword(const std::string&, const std::string&) const override { return {}; }
  RegStrings ReadStrings(const std::string&) const override { return {}; }
  std::optional<std::string> Environment(const std::string&) const override { return std::nullopt; }
  std::string ProgramPath() const override { return ""; }
};

}  // namespace

const HostRegistry& SystemRegistry() {
  static const NoRegistry kRegistry;
  return kRegistry;
}

}  // namespace vk
