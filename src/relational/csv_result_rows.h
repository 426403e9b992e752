// The CSV rows of result_writer.h: the chain's result rows as CSV records
// (text/csv_writer.h), a field quoted only when it must be, a record of one
// empty field written as "". Kept apart from the text rows so that each
// format's walk is compiled in a file of its own (row_writing.h says why).
#ifndef NATJOIN_RELATIONAL_CSV_RESULT_ROWS_H_
#define NATJOIN_RELATIONAL_CSV_RESULT_ROWS_H_

#include <vector>

#include "model/table.h"
#include "relational/index_ahead.h"
#include "relational/plan.h"
#include "relational/row_filter.h"
#include "text/output.h"

namespace natjoin {

// write_chain_rows() for the CSV format, with `delimiter` between the
// fields. With plain_values, no value of the tables holds the delimiter, a
// double quote, CR or LF, and fields are copied without looking at them.
// REQUIRES: tables.size() >= 2, plan made by plan_chain(tables).
void write_csv_chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                          output& out, index_ahead* ahead, char delimiter, bool plain_values,
                          const filter_rule& rule);

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_CSV_RESULT_ROWS_H_
