/*
 * Prepares the process before run_cli, whose return value becomes the exit status.
 */
#include "driver/cli.h"
#include "driver/platform.h"

int main(int argc, char** argv) {
  natjoin::platform::prepare_process();
  return natjoin::run_cli(argc, argv);
}
