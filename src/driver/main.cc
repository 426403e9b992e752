#include "driver/cli.h"
#include "driver/platform.h"
#include "util/thread_pool.h"

int main(int argc, char** argv) {
  natjoin::platform::prepare_process();
  const int status = natjoin::run_cli(argc, argv);
  // Every job has ended: the workers are joined before the process ends.
  natjoin::thread_pool::release_shared();
  return status;
}
