#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vk {

// Read-only access to the small system files that the diagnostics after a search look at, by
// absolute path; tests hand in their own.
class HostFiles {
 public:
  virtual ~HostFiles() = default;
  // The content of a file (at most its first 64 kB), or absent when it cannot be read.
  virtual std::optional<std::string> Read(const std::string& path) const = 0;
  // The names in a directory, without "." and "..", in no particular order; empty when it
  // cannot be listed.
  virtual std::vector<std::string> List(const std::string& dir) const = 0;
};

// This system's files as the process may read them. On Windows there are none: every read is
// absent and every listing empty.
const HostFiles& SystemHostFiles();

}  // namespace vk
