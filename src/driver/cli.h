// The command line: `natjoin INPUT OUTPUT`.
//
// Exit statuses: 0 success; 1 a type conflict in the input (reported on
// standard output, the output file holding the echo only); 2 a usage error or
// a file that cannot be read or written (reported on standard error).
#ifndef NATJOIN_DRIVER_CLI_H_
#define NATJOIN_DRIVER_CLI_H_

namespace natjoin {

inline constexpr int kExitOk = 0;
inline constexpr int kExitConflict = 1;
inline constexpr int kExitFailure = 2;

// The text --help prints.
const char* usage_text();

int run_cli(int argc, char** argv);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_CLI_H_
