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
#include <string>
#include <vector>

#include "driver/diagnostics.h"
#include "driver/early_tables.h"
#include "driver/explain.h"
#include "driver/traps.h"
#include "model/table.h"
#include "relational/index_ahead.h"
#include "relational/plan.h"
#include "relational/read_sieve.h"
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
  std::string input_path;               // as given, for messages
  input_watch* watch_input = nullptr;   // with warnings
  warning_sink* warnings = nullptr;
  explain_report* explain = nullptr;
  std::atomic<std::uint64_t>* result_start = nullptr;
};

// Reads the query line and every block; returns the selected tables in input
// order. Stops early when out fails. With ahead, the tables already read
// are indexed on it while later ones are read (see index_ahead): the same
// *ahead then goes to join_pass.
// With a watch, *header_lines receives each selected table's header line.
// Rows that can match no row of the join are dropped as they are read where
// `sieve` finds it worth it (read_sieve.h), by tables before them and, from
// an input that can be read at offsets, by small tables after them read
// ahead where `early` finds it worth it (early_tables.h); the result stays
// the same.
std::vector<table> input_pass(line_reader& in, output& out, index_ahead* ahead = nullptr,
                              run_watch* watch = nullptr,
                              std::vector<std::uint64_t>* header_lines = nullptr,
                              const filter_rule& sieve = filter_rule(),
                              const early_tables::settings& early = {});

// Orders and joins the selected tables and writes the result section.
// With a watch, header_lines gives each selected table's header line.
run_outcome join_pass(std::vector<table> selected, output& out, index_ahead* ahead = nullptr,
                      run_watch* watch = nullptr,
                      const std::vector<std::uint64_t>& header_lines = {});

// Which pass a run is in, kept up to date in *phase (when given) so that a
// failure that unwinds the run, such as std::bad_alloc, can be reported
// with it.
enum class run_phase { reading, joining };

// Both passes. The caller finishes out (its last lines may still be queued).
// Tables are indexed ahead on a second core when the machine has one.
run_outcome process(line_reader& in, output& out, run_watch* watch = nullptr,
                    run_phase* phase = nullptr);
// Both passes, indexing ahead on *ahead (none when it is null), which is
// stopped before the run's tables go, and sifting rows as read by `sieve`
// and `early`.
run_outcome process(line_reader& in, output& out, index_ahead* ahead,
                    run_watch* watch = nullptr, run_phase* phase = nullptr,
                    const filter_rule& sieve = filter_rule(),
                    const early_tables::settings& early = {});

// The two console lines that report a type conflict, each ending in '\n'.
std::string conflict_report(const type_conflict& c);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_PASSES_H_
