// Writing a chain's result rows as lines: the join's output side, and the
// only part of relational/ that knows text/output.h.
//
// A row is its values in the plan's layout order, separated by commas,
// followed by the output's line end; or, in the CSV format, a CSV record
// of them (text/csv_writer.h) with its delimiter between the fields. Rows come in the left fold's
// left-row-major order. Memory holds the tables and their indexes, never
// the result: rows go to the output as they are formed.
#ifndef NATJOIN_RELATIONAL_RESULT_WRITER_H_
#define NATJOIN_RELATIONAL_RESULT_WRITER_H_

#include <vector>

#include "model/table.h"
#include "relational/index_ahead.h"
#include "relational/plan.h"
#include "relational/row_filter.h"
#include "text/output.h"

namespace natjoin {

// How result rows are written: the text format's values between commas as
// they stand, or CSV records with `delimiter` between the fields.
// With plain_values, no value of the tables holds the delimiter, a double
// quote, CR or LF, and CSV fields are written without looking at them.
struct row_format {
  bool csv = false;
  char delimiter = ',';
  bool plain_values = false;
};

// Writes the rows of the chain's result to out, in order. Stops early when
// out fails. Indexes built ahead are taken from *ahead when given (which
// the caller stops after this returns). Large results are formatted on two
// cores when the machine has them, with the same bytes as on one.
// Throws std::bad_alloc when memory runs out, on whichever thread it ran
// out. `rule` decides which right operands are filtered first
// (row_filter.h); the bytes written are the same under every rule.
// REQUIRES: tables.size() >= 2, plan made by plan_chain(tables).
void write_chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                      output& out, index_ahead* ahead = nullptr, row_format format = {},
                      const filter_rule& rule = filter_rule());

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_RESULT_WRITER_H_
