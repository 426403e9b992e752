// Writing a chain's result rows as lines: the join as the tool runs it.
//
// A row is its values in the plan's layout order, separated by commas,
// followed by the output's line end; or, in the CSV format, a CSV record
// of them (text/csv_writer.h) with its delimiter between the fields. Rows
// come in the left fold's left-row-major order. Memory holds the tables
// and the plan's indexes, never the result: rows go to the output as they
// are formed, on every worker of the pool (row_writing.h).
#ifndef NATJOIN_RELATIONAL_RESULT_WRITER_H_
#define NATJOIN_RELATIONAL_RESULT_WRITER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "model/table.h"
#include "relational/physical_plan.h"
#include "relational/plan.h"
#include "text/output.h"
#include "util/thread_pool.h"

namespace natjoin {

class chain_run;

// How result rows are written: the text format's values between commas as
// they stand, or CSV records with `delimiter` between the fields.
// With plain_values, no value of the tables holds the delimiter, a double
// quote, CR or LF, and CSV fields are written without looking at them.
struct row_format {
  bool csv = false;
  char delimiter = ',';
  bool plain_values = false;
};

// What a join run did, for --explain.
struct join_report {
  std::vector<std::string> plan;  // describe_plan()
  double build_seconds = 0;       // the indexes, layouts and units
  double write_seconds = 0;       // the walk that formats and writes the rows
  std::size_t build_bytes = 0;    // memory of the indexes and layouts
};

struct join_options {
  thread_pool* pool = nullptr;  // null: thread_pool::shared()
  plan_settings settings;       // tests only
  join_report* report = nullptr;
  // Called once the run is built, before any row is formed: for the checks
  // that read what each step matched (chain_run::matches_of()).
  std::function<void(const chain_run&, thread_pool&)> built;
};

// Writes the rows of the chain's result to out, in order. Stops early when
// out fails. Throws std::bad_alloc when memory runs out, on whichever
// thread it ran out. The bytes written are the same under every plan and
// thread count.
// REQUIRES: tables.size() >= 2, plan made by plan_chain(tables).
void write_chain_rows(const std::vector<const table*>& tables, const chain_plan& plan, output& out,
                      row_format format = {}, const join_options& options = {});

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_RESULT_WRITER_H_
