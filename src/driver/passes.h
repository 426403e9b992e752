// The two passes of a run, on an input and an output that are already open.
//
// Input pass: line 1 is the query line (joinstr), echoed; line 2 is dropped;
// then every table block is read and echoed, and the tables the query line
// names are kept, in input order. Join pass: the kept tables are put in join
// order and joined, and an empty line and the result table follow the echo:
// "()" for no table, the one table as it stands, or the table named result.
//
// A type conflict stops the run before the result section: the output then
// holds the whole echo and nothing more.
#ifndef NATJOIN_DRIVER_PASSES_H_
#define NATJOIN_DRIVER_PASSES_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/diagnostics.h"
#include "driver/explain.h"
#include "driver/traps.h"
#include "model/table.h"
#include "relational/plan.h"
#include "text/line_reader.h"
#include "text/output.h"

namespace natjoin {

enum class run_status { ok, type_conflict, read_failed, write_failed };

struct run_outcome {
  run_status status = run_status::ok;
  type_conflict conflict;  // set for run_status::type_conflict
  // For a type conflict with a watch: the English line that names the
  // attribute, its two types, its two tables and their header lines.
  std::string conflict_line;
};

// Who watches a run, each part optional: the warnings (watch_input counts
// the lines and turns the reader's facts into warnings), the --explain
// report, and the progress line's mark of where the result's rows begin.
// Watching changes neither the output nor the outcome.
struct run_watch {
  std::string input_path;              // as given, for messages
  input_watch* watch_input = nullptr;  // with warnings
  warning_sink* warnings = nullptr;
  explain_report* explain = nullptr;
  std::atomic<std::uint64_t>* result_start = nullptr;
  // Called once before the result section is written, when every warning
  // that needs no joined row has been added: they are told then.
  std::function<void()> before_result;
  // Tells warnings found once the join is built, before its first row
  // (lines as the sink renders them); without it they are added to
  // `warnings` and told at the end.
  std::function<void(const std::string&)> tell;
};

// Reads the query line and every block; returns the selected tables in input
// order. Stops early when out fails.
// With a watch, *header_lines receives each selected table's header line.
std::vector<table> input_pass(line_reader& in, output& out, run_watch* watch = nullptr,
                              std::vector<std::uint64_t>* header_lines = nullptr);

// Orders and joins the selected tables and writes the result section.
// With a watch, header_lines gives each selected table's header line.
run_outcome join_pass(const std::vector<table>& selected, output& out, run_watch* watch = nullptr,
                      const std::vector<std::uint64_t>& header_lines = {});

// Which pass a run is in, kept up to date in *phase (when given) so that a
// failure that unwinds the run, such as std::bad_alloc, can be reported
// with it.
enum class run_phase { reading, joining };

// Both passes. The caller finishes out (its last lines may still be queued).
run_outcome process(line_reader& in, output& out, run_watch* watch = nullptr,
                    run_phase* phase = nullptr);

// The two console lines that report a type conflict, each ending in '\n'.
std::string conflict_report(const type_conflict& c);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_PASSES_H_
