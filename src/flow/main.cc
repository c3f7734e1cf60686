#include "flow/run.h"

int main(int argc, char** argv) {
  return vk::RunMain(argc, argv);
}
