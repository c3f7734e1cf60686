#include "platform/windows_host.h"

namespace vk {
namespace {

// POSIX systems are no Windows host; the diagnostics that read one find nothing here.
class NoWindowsHost : public WindowsHost {
 public:
  RegDword ReadDword(const std::string&, const std::string&) const override { return {}; }
  RegStrings ReadStrings(const std::string&) const override { return {}; }
  std::optional<std::string> Environment(const std::string&) const override { return std::nullopt; }
  std::string ProgramPath() const override { return ""; }
};

}  // namespace

const WindowsHost& SystemWindowsHost() {
  static const NoWindowsHost kNone;
  return kNone;
}

}  // namespace vk
