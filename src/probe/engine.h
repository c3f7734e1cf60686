#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "common/loop_clock.h"
#include "platform/udp.h"
#include "probe/outcome.h"
#include "probe/probe.h"
#include "probe/proxy.h"

namespace vk {

// One HTTP GET exchange (the request and any redirects it follows) as the probe wants it.
struct ExchangeRequest {
  std::string url;
  Endpoint local;          // local end of every connection; absent IP: the system chooses
  ProbeSettings settings;  // time limits
  ProxyEnv env;            // proxy variables, read when the probe was started
  // Called when the exchange gets its turn to connect, within an Act.
  std::function<void()> onStart;
  // Called once when the exchange ends, within an Act or WaitFailed of the engine that runs it:
  // the final response's status code once its headers are in (the body is never awaited), or the
  // error that ended the exchange and how. The exchange's client resources are already released
  // when it runs.
  std::function<void(ProbeOutcome)> onDone;
};

// The probes' HTTP exchanges around the HTTP library's multi interface, run by the wait of the
// loop that owns the engine: the owner adds the engine's sockets (Watches) and its next moment
// (Deadline) to its wait, and hands what the wait found to Act. Every call on that loop's thread.
class ProbeEngine {
 public:
  using TimePoint = LoopClock::TimePoint;

  // An engine whose every moment (time limits, deadlines, the library's timer) is read from
  // clock, the owner's wait's, which must outlive it. Ignores SIGPIPE and raises the soft
  // open-files limit (once per process). The library is set up by Prepare, or else at the first
  // Act; a set-up that fails ends every exchange with its reason at the next Act.
  explicit ProbeEngine(const LoopClock& clock);
  // Sets up the library and a first client now, once: the owner calls it where it would
  // otherwise only wait (the discovery loop, once its find requests are out, while the devices'
  // replies travel), so that the first exchange does not wait for it.
  void Prepare();

  // Ends what still runs without calling back.
  ~ProbeEngine();
  ProbeEngine(const ProbeEngine&) = delete;
  ProbeEngine& operator=(const ProbeEngine&) = delete;

  // Hands over count exchanges and returns at once; the next Act builds request i by calling
  // make(i), in order, before the exchange gets its turn. Each exchange's time limit runs from
  // this call: exchanges beyond the connection budget wait their turn within it, and one whose
  // limit passes while it waits ends with the timeout error without connecting.
  void Start(size_t count, std::function<ExchangeRequest(size_t)> make);

  // The sockets the engine waits on now, appended to out.
  void Watches(std::vector<SocketWatch>& out) const;

  // When the engine must act without a socket being ready: now when exchanges were handed over,
  // the library's next timeout otherwise; absent when nothing is due.
  std::optional<TimePoint> Deadline() const;

  // Lets the library act on what a wait found: events[i] holds the kWatch flags of watched[i]
  // (as Watches gave them before that wait), and on every timeout that is due; then ends and
  // starts exchanges.
  void Act(std::span<const SocketWatch> watched, std::span<const uint8_t> events);

  // The owner's wait failed with err: every exchange ends with that error, and every later one
  // fails with it without starting.
  void WaitFailed(const Error& err);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk
