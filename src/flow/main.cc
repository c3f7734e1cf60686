#include "common/console.h"
#include "common/fatal.h"
#include "flow/run.h"
#include "flow/start.h"
#include "platform/console_window.h"

// The process ends at once with the run's status instead of returning: the search's late probes
// ended with it, and nothing is left for static destructors to tear down. Double-clicked,
// vkfind.exe has a console window of its own that Windows closes as the process ends: a line on
// standard error (the firewall's, lost replies, a fatal error) stays readable until a key is
// pressed. Everywhere else (a console, a script, a pipe, any POSIX system) nothing waits.
int main(int argc, char** argv) {
  const int status = vk::RunMain(argc, argv);
  if (vk::HoldsWindow(vk::WroteToStderr(), vk::ConsoleProcessCount())) {
    vk::WriteErr(vk::kHoldPrompt);
    vk::WaitForKeyPress();
  }
  vk::ExitNow(status);
}
