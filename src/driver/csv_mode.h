// The CSV mode: `natjoin --csv [--tsv | --delimiter C] [-o RESULT] TABLE.csv...`.
//
// Each file is one table, named after the file without its last extension
// ("-" is standard input), read as text/csv_reader.h says. The tables, in
// the order given, go through the same join order and join as the text
// format's, and the result is written as CSV (text/csv_writer.h) with the
// same delimiter: a header record of the attribute names in ascending
// order, then the rows, left-row-major. One file's table is its own result,
// its columns in name order. The result goes to standard output, or to
// RESULT ("-" is standard output too), line by line as in the text mode.
//
// Every file is read before the first byte of the result is written: a
// file that cannot be read or holds bad CSV (a duplicate attribute name, a
// quote that never closes) stops the run with the result not begun, the
// RESULT file empty. Exit statuses as the text mode's; there is no type
// conflict.
#ifndef NATJOIN_DRIVER_CSV_MODE_H_
#define NATJOIN_DRIVER_CSV_MODE_H_

#include <string>

#include "driver/options.h"
#include "text/csv_reader.h"

namespace natjoin {

// The line a file's problem is told in, after "natjoin: "; `renamed`: the
// header's names were renamed (a name twice may be a rename's doing).
std::string problem_text(const std::string& path, const csv_problem& p, bool renamed = false);

// REQUIRES: options.what is action::run and options.mode run_mode::csv.
int run_csv_mode(const cli_options& options);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_CSV_MODE_H_
