#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/ip.h"
#include "probe/probe.h"
#include "probe/proxy.h"

namespace vk {

// One HTTP GET exchange (the request and any redirects it follows) as the probe wants it.
struct ExchangeRequest {
  std::string url;
  Endpoint local;          // local end of every connection; absent IP: the system chooses
  ProbeSettings settings;  // time limits
  ProxyEnv env;            // proxy variables, read when the probe was started
  // Called on the network thread when the exchange gets its turn to connect.
  std::function<void()> onStart;
  // Called once when the exchange ends, on the network thread (on the caller's, before
  // StartExchanges returns, when the network loop could not be set up): the final response's
  // status code once its headers are in (the body is never awaited), or the error that ended the
  // exchange. The exchange's client resources are already released when it runs.
  std::function<void(Result<int>)> onDone;
};

// Starts the one network thread if it is not running yet (idempotent, thread-safe): ignores
// SIGPIPE and raises the soft open-files limit on the calling thread, and lets the HTTP library
// initialise on the network thread, beside the caller's own work.
void StartNetworkLoop();

// Hands count exchanges to the one network thread (started on first use, kept for the life of
// the process) and returns at once; thread-safe. The thread is woken once for all of them and
// builds request i by calling make(i) there, in order, before the exchange gets its turn. Each
// exchange's time limit runs from this call: exchanges beyond the descriptor budget wait their
// turn within it, and one whose limit passes while it waits ends with the timeout error without
// connecting. When the network loop could not be set up, each request is built and ended with
// that error on the calling thread before this returns.
void StartExchanges(size_t count, std::function<ExchangeRequest(size_t)> make);

}  // namespace vk
