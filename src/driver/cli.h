// The command line: `natjoin INPUT OUTPUT`.
//
// Exit statuses: 0 success; 1 a type conflict in the input (reported on
// standard output, the output file holding the echo only); 2 a usage error or
// a file that cannot be read or written (reported on standard error).
#ifndef NATJOIN_DRIVER_CLI_H_
#define NATJOIN_DRIVER_CLI_H_

#include <cstdint>
#include <string>

namespace natjoin {

inline constexpr int kExitOk = 0;
inline constexpr int kExitConflict = 1;
inline constexpr int kExitFailure = 2;

// The text --help prints.
const char* usage_text();

// Tells a run's failure on standard error, as "natjoin: MESSAGE", and
// returns kExitFailure, the status the run ends with.
int fail(const std::string& message);
// Tells a usage error on standard error: "natjoin: MESSAGE" (nothing when
// message is empty), then `usage` and where the help is; returns
// kExitFailure.
int fail_usage(const std::string& message, const char* usage);
// The words for the error number of an input's read failure: the system's
// text, or what failed in decoding a compressed input (text/decompress.h).
std::string read_error_text(int err);

// Sizes the join's thread pool before its first use: `asked` threads when
// --threads gave a number, else one per usable core, but fewer under an
// address-space limit, where each thread's stack and buffers would take
// room the tables need (see thread_budget.h; input_bytes is the size of
// the inputs, 0 when unknown).
void configure_threads(unsigned asked, std::uint64_t input_bytes);

int run_cli(int argc, char** argv);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_CLI_H_
