#include "probe/ca_bundle.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vk {
namespace {

TEST(PickCaBundleTest, TakesTheFirstFileThatIsThereInTheDistributionsOrder) {
  struct Case {
    const char* system;
    std::set<std::string> files;
    std::optional<std::string> want;
  } cases[] = {
      {"Debian, Ubuntu",
       {"/etc/ssl/certs/ca-certificates.crt"},
       "/etc/ssl/certs/ca-certificates.crt"},
      {"Fedora", {"/etc/pki/tls/certs/ca-bundle.crt"}, "/etc/pki/tls/certs/ca-bundle.crt"},
      {"openSUSE", {"/etc/ssl/ca-bundle.pem"}, "/etc/ssl/ca-bundle.pem"},
      // Arch keeps Debian's file and Fedora's name beside it: the first one wins.
      {"Arch",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"},
       "/etc/ssl/certs/ca-certificates.crt"},
      {"Fedora with openSUSE's name too",
       {"/etc/ssl/ca-bundle.pem", "/etc/pki/tls/certs/ca-bundle.crt"},
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"none of them", {"/etc/ssl/cert.pem"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    const auto isFile = [&](const std::string& path) {
      asked.push_back(path);
      return c.files.count(path) > 0;
    };
    EXPECT_EQ(PickCaBundle(kCaBundlePaths, isFile), c.want) << c.system;
    // Nothing past the one taken is looked at.
    ASSERT_FALSE(asked.empty());
    if (c.want) EXPECT_EQ(asked.back(), *c.want) << c.system;
  }
}

}  // namespace
}  // namespace vk
