// Shared helpers of the tests.
#ifndef NATJOIN_TESTS_TEST_UTIL_H_
#define NATJOIN_TESTS_TEST_UTIL_H_

#include <string>
#include <vector>

#include "driver/passes.h"

namespace natjoin::testing {

// Runs both passes on an in-memory input; returns the output file's bytes.
std::string run_in_memory(const std::string& input, run_outcome* outcome = nullptr);

struct process_result {
  int status = -1;       // exit status, or -1 when ended by a signal
  int signal = 0;        // the signal that ended it
  std::string out, err;  // what it printed
};

// Runs the natjoin binary with args (stdin from /dev/null unless stdin_path).
process_result run_binary(const std::vector<std::string>& args,
                          const std::string& stdin_path = "/dev/null");

// A fresh empty directory for one test, removed by the caller at will.
std::string temp_dir();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

}  // namespace natjoin::testing

#endif  // NATJOIN_TESTS_TEST_UTIL_H_
