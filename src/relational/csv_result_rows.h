// The CSV rows of result_writer.h: the chain's result rows as CSV records
// (text/csv_writer.h), a field quoted only when it must be, a record of one
// empty field written as "". Kept apart from the text rows so that each
// format's walk is compiled in a file of its own, where the compiler
// inlines the value copies of each.
#ifndef NATJOIN_RELATIONAL_CSV_RESULT_ROWS_H_
#define NATJOIN_RELATIONAL_CSV_RESULT_ROWS_H_

#include "relational/chain_run.h"
#include "text/output.h"
#include "util/thread_pool.h"

namespace natjoin {

// The run's rows as CSV records, with `delimiter` between the fields. With
// plain_values, no value of the tables holds the delimiter, a double
// quote, CR or LF, and fields are copied without looking at them.
void write_csv_rows(const chain_run& run, thread_pool& pool, output& out, char delimiter,
                    bool plain_values);

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_CSV_RESULT_ROWS_H_
