#include "flow/run.h"

#include <ctime>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/fatal.h"
#include "common/sys.h"
#include "discovery/coordinator.h"
#include "discovery/discovery_loop.h"
#include "flow/nodevices.h"
#include "platform/browser.h"
#include "probe/probe.h"

namespace vk {
namespace {

// The fatal end of a run: one dated line with the error on standard error, then status 1.
int FatalEnd(const Console& console, const Error& err) {
  console.Err(FatalLine(err.text, LocalTime(time(nullptr))));
  return 1;
}

}  // namespace

int RunFlow(int argc, char** argv, const RunSteps& steps) {
  // Without argv[0] (a bare execve) the usage still names the program.
  std::string_view programName = argc > 0 && argv[0] != nullptr ? argv[0] : "vkfind";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  ParsedCommandLine parsed = ParseFlags(args);
  if (std::holds_alternative<HelpRequest>(parsed)) {
    steps.console.Err(UsageText(programName));
    return 0;
  }
  if (const FlagError* bad = std::get_if<FlagError>(&parsed)) {
    steps.console.Err(bad->message + "\n" + UsageText(programName));
    return 2;
  }
  // Help and errors have returned above; std::get would throw on any alternative but Flags.
  const Flags flags = std::get<Flags>(parsed);

  steps.globalInit();
  if (flags.verbose) steps.console.Println(" Verbose mode");
  const SearchOutcome outcome = steps.search(flags);
  // Tested before flags.info, so a failed launch gives status 1 with -i too.
  if (const LaunchFailed* failed = std::get_if<LaunchFailed>(&outcome)) {
    return FatalEnd(steps.console, failed->error);
  }
  if (std::holds_alternative<PageOpened>(outcome) || flags.info) return 0;
  // A Status that tests true holds an error; an empty one is success.
  if (Status err = steps.noneFound()) return FatalEnd(steps.console, *err);
  return 0;
}

int RunMain(int argc, char** argv) {
  const Console console;
  RunSteps steps{
      .globalInit = ProbeGlobalInit,
      .search =
          [console](const Flags& flags) {
            SearchSettings settings{
                .attempts = flags.tries,
                .attemptReadWindow = kAttemptReadWindow,
                .startProbes =
                    [](std::span<const ProbeTarget> targets, SearchState& state, ProbeEnds& done) {
                      CheckAndLaunchHosts(targets, state, done, *state.engine, state.probeFailures);
                    },
                .openPage = OpenInBrowser,
            };
            return RunSearch(RunFlags{.info = flags.info, .verbose = flags.verbose}, console,
                             std::move(settings));
          },
      .noneFound = [] { return ShowNoDevicesPage(OpenInBrowser); },
      .console = console,
  };
  return RunFlow(argc, argv, steps);
}

}  // namespace vk
