// The command line's options:
// `natjoin [-q] [--explain] [--threads N] [--] INPUT OUTPUT`.
//
// Options come before the two paths; `--` ends them, so that a path may
// begin with '-'. The first argument that is not an option (or the first
// after `--`) is INPUT, the next OUTPUT, and any further arguments are
// ignored, whatever they look like. `--help`/`-h` and `--version` among the
// options ask for that text instead of a run.
#ifndef NATJOIN_DRIVER_OPTIONS_H_
#define NATJOIN_DRIVER_OPTIONS_H_

#include <string>
#include <string_view>

namespace natjoin {

struct cli_options {
  enum class action { run, help, version, usage_error };
  action what = action::run;
  bool quiet = false;    // -q, --quiet: no warnings, no progress line
  bool explain = false;  // --explain: the report on standard error
  unsigned threads = 0;  // --threads N: the join's workers; 0: one per usable core
  std::string input, output;
  std::string error;  // usage_error: the unknown option, or empty for too few paths
};

cli_options parse_options(int argc, char** argv);

// The value of --threads: a whole number from 1 to kMaxThreads, or 0 when
// `text` is not one.
constexpr unsigned kMaxThreads = 1024;
unsigned parse_threads(std::string_view text);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_OPTIONS_H_
