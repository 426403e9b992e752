// One SQL script that computes a join plan's result (driver/join_plan.h)
// in DuckDB or in Spark SQL, exactly as natjoin --csv computes it.
//
// Every field is read as text; a missing or empty field is the empty
// string (coalesce: both engines read an empty CSV field as NULL, which
// matches nothing). Each table's rows are numbered in file order as they
// are read; the tables are joined in the plan's order, each step on its
// matched fields with `=` (bytes compared exactly), or by CROSS JOIN where
// it matches nothing, and the result is ordered by the row numbers, the
// first table's first. Fields are read by position, under names of the
// statement's own (c0, c1, ...), so that a column's name is never an
// identifier the engine resolves: only the result's names are quoted.
//
// DuckDB: one statement. Without a result file it is a query whose rows
// are the result; with one, COPY writes it as natjoin writes it, the
// header as the first row and an empty field unquoted (NULL), except in a
// result of one column, where natjoin writes an empty field as "".
// Spark SQL: a temporary view per table, then the query; Spark writes a
// directory of part files, not one file, so it takes no result file.
//
// Where the engine would read a file, or write the result, otherwise than
// natjoin (driver/engine_limits.h), there is no statement: the reason is
// given instead. The plan must have been built with its files surveyed.
#ifndef NATJOIN_DRIVER_SQL_GEN_H_
#define NATJOIN_DRIVER_SQL_GEN_H_

#include <string>
#include <string_view>

#include "driver/engine_limits.h"
#include "driver/join_plan.h"

namespace natjoin {

// The engine `name` names ("duckdb" or "spark"); false for another name.
bool parse_sql_engine(std::string_view name, sql_engine* engine);

// Fills *script, or gives in *why_not what the engine cannot express.
bool sql_script(const join_plan& plan, sql_engine engine, std::string* script,
                std::string* why_not);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_SQL_GEN_H_
