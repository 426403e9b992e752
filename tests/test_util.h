// Shared helpers of the tests.
#ifndef NATJOIN_TESTS_TEST_UTIL_H_
#define NATJOIN_TESTS_TEST_UTIL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/passes.h"
#include "model/table.h"
#include "reference_join.h"
#include "relational/join.h"
#include "relational/plan.h"
#include "text/line_reader.h"
#include "text/output.h"
#include "util/thread_pool.h"

namespace natjoin {

// Readable failure messages for the model records.
void PrintTo(const rec_desc& d, std::ostream* os);
void PrintTo(const table& t, std::ostream* os);

}  // namespace natjoin

namespace natjoin::testing {

// Runs both passes on an in-memory input; returns the output file's bytes.
std::string run_in_memory(const std::string& input, run_outcome* outcome = nullptr);

// A table from its name, descriptors and rows, e.g.
// make_table("R", {{"a", "int"}}, {{"1"}, {"2"}}).
table make_table(std::string name, std::vector<rec_desc> descs, std::vector<plain_row> rows = {});

// The rows of a table as plain string lists.
std::vector<plain_row> rows_of(const table& t);

// A readable one-line form of a table, for failure messages:
// name(a:int,b:) [1|2] [3|4], with non-printable bytes as \xNN.
std::string describe(const table& t);
std::string describe(const plain_table& t);
std::string escape(std::string_view bytes);

// Rows as the tool writes them: values joined by ',', each row ending in
// '\n'.
std::string rows_text(const std::vector<plain_row>& rows);
// The left fold of list (reference_join_all) as rows_text(); a type
// conflict fails the test.
std::string reference_rows_text(const std::vector<plain_table>& list);
// rows_text() with `line_end` after each row in place of '\n'.
std::string rows_text(const std::vector<plain_row>& rows, std::string_view line_end);
// Rows as CSV records, written plainly from RFC 4180: a field quoted when
// it holds the delimiter, a double quote, CR or LF, its quotes doubled;
// a record of one empty field as "".
std::string csv_rows_text(const std::vector<plain_row>& rows, char delimiter,
                          std::string_view line_end);
// Where two long texts first differ, by line, for a failure message; empty
// when they are equal.
std::string first_difference(std::string_view got, std::string_view want);
// A table block's header line, NAME(attr type,...), without its line end.
std::string header_text(const std::string& name, const std::vector<rec_desc>& descs);
// A table block as the input holds it: the header line, then rows_text().
std::string block_text(const plain_table& t);

// Hands out the bytes of a string at most `step` bytes per read, so that
// lines cross the reader's buffer boundaries; optionally fails with error
// number `fail_errno` once `fail_after` bytes are read.
class trickle_source : public byte_source {
 public:
  explicit trickle_source(std::string bytes, std::size_t step = 1,
                          std::size_t fail_after = std::string::npos, int fail_errno = 0)
      : bytes_(std::move(bytes)), step_(step), fail_after_(fail_after), errno_(fail_errno) {}
  long read(char* buf, std::size_t n) override;
  int error() const override { return errno_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::size_t step_;
  std::size_t fail_after_;
  int errno_;
};

// A regular file's bytes held in memory: read in steps of at most `step`
// bytes, and at any offset, handing out at most `step` bytes per read_at
// too.
class file_source : public byte_source {
 public:
  explicit file_source(std::string bytes, std::size_t step = std::size_t{1} << 16)
      : bytes_(std::move(bytes)), step_(step) {}
  long read(char* buf, std::size_t n) override;
  std::size_t size_hint() const override { return bytes_.size(); }
  bool positional() const override { return true; }
  long read_at(std::uint64_t offset, char* buf, std::size_t n) override;
  // How many read_at calls were made.
  std::size_t reads_at = 0;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::size_t step_;
};

// Accepts `limit` bytes, then fails every write with error number `err`.
class failing_sink : public byte_sink {
 public:
  failing_sink(std::size_t limit, int err) : limit_(limit), err_(err) {}
  bool write(const char* data, std::size_t n) override;
  int error() const override { return err_; }
  std::string text;

 private:
  std::size_t limit_;
  int err_;
};

// Every line a line reader gives, in order.
std::vector<std::string> all_lines(line_reader& in);

// Calls read_table until it returns nothing: the echo and the tables.
struct blocks_read {
  std::string echo;
  std::vector<table> tables;
};
blocks_read read_all_blocks(std::string_view input);

// What `f` writes through an output over a string sink ("\n" line ends
// unless line_end is given).
template <typename F>
std::string output_text(F&& f, std::string_view line_end = "\n") {
  string_sink sink;
  {
    output out(&sink, line_end);
    f(out);
    out.finish();
  }
  return sink.text;
}

// A pool of `threads` workers made on first use and kept for the whole
// test run, so that the tests that walk many pool sizes do not start
// threads for every chain.
thread_pool& test_pool(unsigned threads);

// One way to have the engine run a chain.
struct engine_setting {
  std::string label;
  join_options options;
};
// Every build side forced (right, left) or left to the plan, with about
// one unit per thread or units as fine as they go (a row's matches cut
// into several), on pools of 1, 2, 3 and 8 threads.
const std::vector<engine_setting>& engine_settings();

// Checks the chain `list` (in join order, without a type conflict) under
// every setting against the reference fold: chain_rows, join_all,
// count_chain_rows with its first row, and write_chain_rows in the text
// format with "\n", and in turn with "\r\n" and in the CSV format with
// either, byte for byte and in order. Stops at the first disagreement.
// Returns the reference's rows.
std::vector<plain_row> expect_engine_agrees(
    const std::vector<plain_table>& list,
    const std::vector<engine_setting>& settings = engine_settings());

struct process_result {
  int status = -1;         // exit status, or -1 when ended by a signal
  int signal = 0;          // the signal that ended it
  bool timed_out = false;  // killed after the run's time limit
  std::string out, err;    // what it printed
  long max_rss_kb = 0;     // its peak resident memory, where measured
};

// Runs the natjoin binary with args (stdin from /dev/null unless stdin_path),
// in the directory cwd when one is given.
process_result run_binary(const std::vector<std::string>& args,
                          const std::string& stdin_path = "/dev/null", const std::string& cwd = "");

// Runs the natjoin binary with stdin a pipe whose writing end stays open and
// silent, so that any read of stdin would block. A run that has not ended
// after `limit_seconds` is killed and reported as timed_out (a guard against
// a hang, not a measurement).
process_result run_binary_with_idle_stdin(const std::vector<std::string>& args,
                                          int limit_seconds = 60);

// In a forked child: replaces the process with the natjoin binary run with
// args (exit status 127 when that fails). `binary` is the build's own
// binary unless another path (such as a copy_of_binary) is given.
[[noreturn]] void exec_natjoin(const std::vector<std::string>& args,
                               const std::string& binary = "");

// Copies the build's natjoin binary into the directory `dir` (as dir/natjoin,
// mode 0755) and returns the copy's path, or "" when that fails. A run as
// another user needs a binary that user can reach: the build directory may
// lie in a folder that only its owner may enter (a checkout in a
// `mktemp -d` folder).
std::string copy_of_binary(const std::string& dir);

// A fresh empty directory for one test, removed by the caller at will.
std::string temp_dir();
// Removes a directory tree made by temp_dir.
void remove_tree(const std::string& path);
// A temporary directory, removed with everything in it when the scratch goes,
// also when a failed ASSERT leaves the test early.
struct scratch {
  std::string dir = temp_dir();
  scratch() = default;
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  ~scratch() { remove_tree(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
};
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

}  // namespace natjoin::testing

#endif  // NATJOIN_TESTS_TEST_UTIL_H_
