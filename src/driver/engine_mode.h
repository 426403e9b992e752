// `natjoin --plan` and `natjoin --sql ENGINE`: the join of CSV files
// described for other engines instead of computed.
//
// --plan reads each file's header and prints the join plan as JSON
// (driver/plan_json.h); --sql also reads every file through, keeping no
// row, and prints the SQL script (driver/sql_gen.h). Both take every
// option the CSV mode reads its files and forms its result by (the
// delimiters, --table, --rename, --header, --select, --comment, -o), write
// standard output only and exit 0, or exit 2 with one line on standard
// error: a file that cannot be read or holds a header natjoin refuses, an
// option naming what is not there, standard input given as a table, a
// result file that is one of the tables, or, for --sql, a case the engine
// cannot express exactly.
#ifndef NATJOIN_DRIVER_ENGINE_MODE_H_
#define NATJOIN_DRIVER_ENGINE_MODE_H_

#include "driver/options.h"

namespace natjoin {

// REQUIRES: options.plan, or options.sql_engine "duckdb" or "spark".
int run_engine_request(const cli_options& options);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_ENGINE_MODE_H_
