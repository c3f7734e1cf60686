#include "platform/host_files.h"

namespace vk {
namespace {

// Windows has none of the files that the diagnostics look for (its firewall is not told from
// files), so it offers none.
class NoHostFiles : public HostFiles {
 public:
  std::optional<std::string> Read(const std::string&) const override { return std::nullopt; }
  std::vector<std::string> List(const std::string&) const override { return {}; }
};

}  // namespace

const HostFiles& SystemHostFiles() {
  static const NoHostFiles kFiles;
  return kFiles;
}

}  // namespace vk
