#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/error.h"

namespace vk {

// How an exchange that got no HTTP answer failed, as the probe tells it from the library's result
// code and the socket's error, never from the library's wording.
enum class FailureKind {
  kNone,         // the exchange got an HTTP answer
  kUnreachable,  // the system has no way to the address: network or host unreachable
  kRefused,      // the connection was refused
  kReset,        // the connection was reset or closed before the answer's headers were in
  kTimedOut,     // the probe's time limit passed before the answer's headers were in
  kOther,        // anything else: TLS, a redirect's limit, a bad address, a failed set-up
};

// The proxy an exchange's last request went through: the variable that named it, spelled as in
// the environment ("http_proxy", "HTTPS_PROXY", ...), and the proxy's address as it gave it.
struct ProxyUse {
  std::string variable;
  std::string address;
};

// What one exchange came to: the final response's status code once its headers were in, or the
// error that ended it (its text as the failure line words it), with how it failed and the proxy
// its last request went through (absent: it went directly).
struct ProbeOutcome {
  ProbeOutcome(int status) : result(status) {}  // NOLINT: an answer converts implicitly
  ProbeOutcome(Error error, FailureKind failure = FailureKind::kOther)  // NOLINT: likewise
      : result(std::move(error)), kind(failure) {}

  bool ok() const { return result.ok(); }

  Result<int> result;
  FailureKind kind = FailureKind::kNone;
  std::optional<ProxyUse> proxy;
};

}  // namespace vk
