/*
 * Reports a broken contract on standard error and aborts, so no destructors or exit handlers run.
 */
#include "util/check.h"

#include <cstdio>
#include <cstdlib>

namespace natjoin {

void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "natjoin: internal check failed: %s (%s:%d)\n", condition, file, line);
  std::abort();
}

}  // namespace natjoin
