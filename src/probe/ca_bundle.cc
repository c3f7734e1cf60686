#include "probe/ca_bundle.h"

#include <filesystem>
#include <system_error>

namespace vk {

std::optional<std::string> PickCaBundle(std::span<const char* const> candidates,
                                        const std::function<bool(const std::string&)>& isFile) {
  for (const char* path : candidates) {
    if (isFile(path)) return std::string(path);
  }
  return std::nullopt;
}

const std::optional<std::string>& SystemCaBundle() {
  static const std::optional<std::string> kBundle = [] {
#ifdef _WIN32
    // Schannel trusts the system's own certificate store; a file would replace it.
    return std::optional<std::string>();
#else
    return PickCaBundle(kCaBundlePaths, [](const std::string& path) {
      std::error_code ec;
      return std::filesystem::is_regular_file(path, ec);
    });
#endif
  }();
  return kBundle;
}

}  // namespace vk
