#include "flow/run.h"

#include <string>
#include <variant>
#include <vector>

#include "common/console.h"
#include "discovery/coordinator.h"
#include "flow/flags.h"
#include "flow/nodevices.h"
#include "probe/probe.h"

namespace vk {

int RunFlow(int argc, char** argv, const RunSteps& steps) {
  // Without argv[0] (a bare execve) the usage still names the program.
  std::string_view programName = argc > 0 && argv[0] != nullptr ? argv[0] : "vkfind";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  ParsedCommandLine parsed = ParseFlags(args);
  if (std::holds_alternative<HelpRequest>(parsed)) {
    steps.writeErr(UsageText(programName));
    return 0;
  }
  if (const FlagError* bad = std::get_if<FlagError>(&parsed)) {
    steps.writeErr(bad->message + "\n" + UsageText(programName));
    return 2;
  }
  const Flags flags = std::get<Flags>(parsed);

  steps.globalInit();
  if (flags.bVerbose) Println(" Verbose mode");
  steps.search(flags.bVerbose, flags.bInfo, flags.nTrys);
  if (!flags.bInfo) steps.noneFound();
  return 0;
}

int RunMain(int argc, char** argv) {
  RunSteps steps{
      .globalInit = ProbeGlobalInit,
      .search = SendVelkasterFindOnAllIntferfaces,
      .noneFound = DoNonefound,
      .writeErr = WriteErr,
  };
  return RunFlow(argc, argv, steps);
}

}  // namespace vk
