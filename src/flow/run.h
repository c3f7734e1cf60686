#pragma once

#include <functional>

#include "common/console.h"
#include "common/error.h"
#include "discovery/search.h"
#include "flow/flags.h"

namespace vk {

// The program: parses the command line, runs one search and, without -i, the no-devices page,
// on the system's console, browser and network. Returns the exit status (RunFlow's); what the
// search left running (the listener, late probes) ended with it.
int RunMain(int argc, char** argv);

// The steps of a run that reach beyond the command line; RunMain uses the real ones, tests
// replace them. Every member must be set.
struct RunSteps {
  std::function<void()> globalInit;                   // once, after parsing
  std::function<SearchOutcome(const Flags&)> search;  // the search the flags ask for
  std::function<Status()> noneFound;                  // after finding nothing, without -i
  Console console;  // the banner, the usage, command-line errors and the fatal line
};

// The run flow of RunMain over the given steps, on the calling thread. Returns 0 after a help
// request, 2 after a bad command line (before any step ran), 0 after a search that opened a page
// (no no-devices page then) or found nothing and showed the no-devices page (without -i) or not
// (with -i), and 1 after a failed page launch or a failed no-devices page, whose error went to
// the console's standard error as one fatal line (FatalLine, local time now). It returns at once
// after a failed launch, without waiting for the senders the search did not wait for.
int RunFlow(int argc, char** argv, const RunSteps& steps);

}  // namespace vk
