// What differs between the platforms: files, signals, the console. One
// implementation per platform (platform_posix.cc, platform_windows.cc).
#ifndef NATJOIN_DRIVER_PLATFORM_H_
#define NATJOIN_DRIVER_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/line_reader.h"
#include "text/output.h"

namespace natjoin::platform {

// First thing in a run: opens standard input, output and error on the
// null device when they are closed, so that no file the run opens takes
// their numbers and no message reaches it; and makes a file-size limit a
// failed write rather than the end of the process.
void prepare_process();

// The text-file line end of the output ("\n", or "\r\n" on Windows).
std::string_view line_end();

// The system's text for an error number.
std::string error_text(int err);

// Which file an open file is, to tell two paths for the same file apart.
struct file_identity {
  bool known = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool regular = false;  // a regular file, which can be read more than once
};

// Opens path for reading. A missing or unreadable file and a directory are
// failures: returns null and sets *reason.
std::unique_ptr<byte_source> open_input(const std::string& path, file_identity* id,
                                        std::string* reason);

// Opens path for writing, creating it if needed. When it is the file `input`
// names, sets *same_file and returns null, leaving it untouched. A regular
// file is then locked for the run, and emptied before anything is written
// to it: on POSIX systems by the sink's prepare(), on the thread that
// writes it (or when the sink is destroyed, if that never ran), on Windows here.
// One that another process has locked (another natjoin writing it) is a
// failure and stays untouched. On a failure returns null and sets
// *reason. The sink's writes that fail on a regular file leave it ending
// at its last line end.
std::unique_ptr<byte_sink> open_output(const std::string& path, const file_identity& input,
                                       bool* same_file, std::string* reason);

// Standard input and standard output, for the path "-": in binary mode, and
// left open when the source or sink is destroyed. Standard output is not truncated
// (a shell's `>` has done that, and `>>` means to append); it is refused,
// *same_file set, when it is one of the regular files the inputs are.
std::unique_ptr<byte_source> open_standard_input(file_identity* id, std::string* reason);
std::unique_ptr<byte_sink> open_standard_output(const std::vector<file_identity>& inputs,
                                                bool* same_file, std::string* reason);

// As open_output, when any of several inputs may be the same file.
std::unique_ptr<byte_sink> open_output(const std::string& path,
                                       const std::vector<file_identity>& inputs, bool* same_file,
                                       std::string* reason);

// The signals on_termination() takes: every catchable one whose default
// action ends the process (interrupt, terminate, hang-up, quit, broken
// pipe, the alarms, the user signals, the CPU and file-size limits, the
// real-time signals...), but those that tell of a fault of the process
// itself (a bad address, an illegal instruction, an abort...).
std::vector<int> termination_signals();

// Makes the termination signals run `flush` once and then end the process as the signal
// would have. Call before starting any thread, so that every thread leaves
// them to the one that waits for them. Later calls replace `flush`; an
// empty one clears it. When no thread can be started for them, the signals
// keep their default action.
void on_termination(std::function<void()> flush);

// True for the error of a write to a pipe with no reader; die_of_broken_pipe
// then ends the process as the broken-pipe signal would.
bool is_broken_pipe(int err);
[[noreturn]] void die_of_broken_pipe();

// When standard input is a terminal: prints a short prompt and waits for one
// key press, restoring the terminal afterwards. Otherwise returns at once.
void wait_for_key_press();

// True when standard error is a terminal (on Windows, a console).
bool stderr_is_terminal();
// True when standard output is the terminal standard error is (on
// Windows, a console too: a process has one).
bool stdout_is_stderr_terminal();

// The most memory the process has held at once so far, in bytes (its peak
// resident set); 0 when the system does not tell.
std::uint64_t peak_memory_bytes();

// The process's limit on its address space in bytes; 0 when it has none.
std::uint64_t address_space_limit();

}  // namespace natjoin::platform

#endif  // NATJOIN_DRIVER_PLATFORM_H_
