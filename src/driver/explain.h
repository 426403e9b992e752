// --explain: what a run did, for the person at the console, on standard
// error after the run (the output file is the same as without it). The
// selected tables in input order with their header lines and rows, the join
// order, each step's matched attributes (or none: a Cartesian product) and
// the rows it made, the result's rows and bytes, and where the time and the
// memory went.
//
// The run reads, then builds the plan's indexes, and joins and writes in
// one pass over the tables; to count each step's rows, the report joins
// the chain's prefixes again with a walk that only counts, after the
// output is complete. That walk is timed on its own.
#ifndef NATJOIN_DRIVER_EXPLAIN_H_
#define NATJOIN_DRIVER_EXPLAIN_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/traps.h"
#include "relational/plan.h"
#include "relational/result_writer.h"

namespace natjoin {

struct explain_report {
  struct table_entry {
    std::string name;
    std::uint64_t line = 0;
    std::uint64_t rows = 0;
  };
  struct step_entry {
    std::vector<std::string> matched;  // attribute names; none: a product
    std::uint64_t rows = 0;            // rows of the join up to this step
  };
  struct phase {
    std::string name;
    double seconds = 0;
    std::uint64_t peak_bytes = 0;  // the process's peak memory at its end (0: unknown)
    std::string note;
  };

  std::uint64_t input_bytes = 0;
  std::vector<table_entry> tables;  // selected, in input order
  std::vector<std::size_t> order;   // indexes into tables, in join order
  std::vector<step_entry> steps;    // steps[k - 1] joins order[k]
  std::vector<std::string> plan;    // how the join was computed (physical_plan.h)
  bool conflict = false;            // the run stopped at a type conflict
  bool result_known = false;        // the result section was written
  std::uint64_t result_rows = 0;
  std::uint64_t result_bytes = 0;  // the result's rows, line ends included
  std::vector<phase> phases;       // in the order they ran
};

// Wall time since `start`, in seconds.
double seconds_since(std::chrono::steady_clock::time_point start);

// The join's part of the report, once its result is written: each step's
// matched names and rows (counted through rows), the result's rows, the
// plan, and the phases: the run's build and its walk, as `run` timed them,
// then this report's counting.
void explain_join(const chain_view& chain, const chain_plan& plan, const join_report& run,
                  prefix_rows* rows, explain_report* ex);

// The report, each line ending in '\n'.
std::string render_explain(const explain_report& r, const std::string& input_path);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_EXPLAIN_H_
