#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>

#include "common/error.h"

namespace vk {

// The waiting part of the probe's network loop, the one piece that differs by platform: it
// watches the HTTP library's sockets and timer and lets the library act on what is ready.
class NetLoop {
 public:
  virtual ~NetLoop() = default;

  // A loop ready to be attached; an error with the system's reason when it refuses what the
  // loop needs.
  static Result<std::unique_ptr<NetLoop>> Create();

  // Drives multi from now on; once, on the network thread, before the first WaitAndAct.
  virtual void Attach(CURLM* multi) = 0;

  // Waits until a socket of the attached handle is ready, the library's next timeout is due or
  // Wake was called, then lets the library act on what happened; network thread only. An error
  // when the system refused the wait: the loop cannot go on then.
  virtual Status WaitAndAct() = 0;

  // How many connections the loop serves well at once: a wait that visits every socket costs
  // in proportion to their number.
  virtual size_t MaxConnections() const = 0;

  // Makes the current or the next WaitAndAct return soon; any thread, also before Attach (a
  // loop not yet attached looks at its work before it first waits).
  virtual void Wake() = 0;
};

}  // namespace vk
