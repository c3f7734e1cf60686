#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace vk {

// The program: parses the command line (ending the process with status 0 or 2 on a help request
// or a bad command line), runs one search and, without -i, the no-devices page. Returns the exit
// status when the process did not end elsewhere.
int RunMain(int argc, char** argv);

// The steps of a run that reach beyond the command line; RunMain uses the real ones, tests
// replace them. Every member must be set.
struct RunSteps {
  std::function<void()> globalInit;                 // once, after parsing
  std::function<void(bool, bool, int64_t)> search;  // bVerbose, bInfo, nTrys
  std::function<void()> noneFound;                  // after the search, without -i
  std::function<void(std::string_view)> writeErr;   // usage and command-line errors
};

// The run flow of RunMain over the given steps, on the calling thread: returns 0 after a help
// request or a finished run and 2 after a bad command line, before any step but writeErr ran.
int RunFlow(int argc, char** argv, const RunSteps& steps);

}  // namespace vk
