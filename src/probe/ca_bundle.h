#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vk {

// Where the major Linux distributions keep the certificates of the certification authorities
// as one file, in the order they are looked for: Debian, Ubuntu and Arch; Fedora (and the
// distributions built like it); openSUSE.
inline constexpr const char* kCaBundlePaths[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
};

// The first of candidates for which isFile is true; absent when none is.
std::optional<std::string> PickCaBundle(std::span<const char* const> candidates,
                                        const std::function<bool(const std::string&)>& isFile);

// The certificate file that the device check's HTTPS exchanges trust on this system, looked up
// once among kCaBundlePaths (a regular file, or a link to one); absent when the TLS library's
// own default is to stand, as it does on Windows and where none of them exists.
const std::optional<std::string>& SystemCaBundle();

}  // namespace vk
