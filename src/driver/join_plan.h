// The join of CSV files as natjoin --csv computes it, described without a
// row: which files are read and how, the tables in join order, the values
// each step matches and where each result column comes from. --plan prints
// it as JSON (driver/plan_json.h) and --sql turns it into one statement
// (driver/sql_gen.h), so that other engines are driven from the same
// description that natjoin's own join order and schema merge give.
//
// A table's columns are its attributes in name order, each with the field
// of the file's records that holds it. A record shorter than the header
// reads as ending in empty values, and fields past the header's count are
// ignored. Result rows come in natjoin's order: by the row number of
// tables[0]'s row, then of tables[1]'s, and so on, each counted from 1 in
// its file's order.
#ifndef NATJOIN_DRIVER_JOIN_PLAN_H_
#define NATJOIN_DRIVER_JOIN_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/options.h"
#include "text/csv_survey.h"

namespace natjoin {

struct plan_column {
  std::string name;
  std::size_t field = 0;  // its place in the file's records, from 0
};

struct plan_table {
  std::string name;       // the table's name (--table, or from the file's name)
  std::string file;       // the path as given
  std::size_t input = 0;  // its place among the tables given, from 0
  char delimiter = ',';
  char comment = 0;  // --comment: lines that begin with it are skipped
  // How the file is compressed, told by its first bytes: "none" (read as
  // its bytes stand), "gzip", "bzip2", "xz" or "zstd" (read decoded).
  std::string compression = "none";
  bool header_line = true;  // false: --header gives the names, every record is a row
  std::uint64_t blank_lines_before_header = 0;  // empty lines before the first record
  std::vector<std::string> fields;   // the header record (or --header's names), in file order
  std::vector<plan_column> columns;  // the attributes, renamed, in ascending name order
  csv_survey survey;                 // filled only when the plan was asked to survey
};

struct plan_match {
  std::string name;
  std::size_t left_table = 0;  // the earlier table whose value is matched
  std::size_t left_field = 0;
  std::size_t right_field = 0;  // the field of the step's own table
};

struct plan_step {
  std::size_t table = 0;            // the table joined in: 1, 2, ...
  std::vector<plan_match> matches;  // in name order; none: a Cartesian product
};

struct plan_result_column {
  std::string name;
  std::size_t table = 0;  // the first table in join order that has it
  std::size_t field = 0;
};

struct join_plan {
  std::vector<plan_table> tables;          // in join order
  std::vector<plan_step> steps;            // steps[k - 1] joins tables[k]
  std::vector<plan_result_column> result;  // in ascending name order, or --select's
  std::string result_file = "-";           // -o RESULT; "-" standard output
  char delimiter = ',';                    // the result's
};

// Reads the header of each table the options name (all of every file
// when `survey`), as natjoin --csv reads it, and fills *plan. False with
// *error, the line natjoin prints before exiting 2, when a file cannot be
// read, is standard input, holds a header natjoin refuses (a name twice, a
// quote never closed), or lacks a name an option gives.
bool build_join_plan(const cli_options& options, bool survey, join_plan* plan, std::string* error);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_JOIN_PLAN_H_
