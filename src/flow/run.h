#pragma once

namespace vk {

// The program: parses the command line (ending the process with status 0 or 2 on a help request
// or a bad command line), runs one search and, without -i, the no-devices page. Returns the exit
// status when the process did not end elsewhere.
int RunMain(int argc, char** argv);

}  // namespace vk
