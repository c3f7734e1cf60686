#include "common/fatal.h"
#include "flow/run.h"

// The run may leave tasks behind (the reply listener, late probes); the process ends at once with
// the run's status instead of returning, so no static object is torn down under a running task.
int main(int argc, char** argv) {
  vk::ExitNow(vk::RunMain(argc, argv));
}
