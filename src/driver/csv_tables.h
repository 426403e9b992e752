// The CSV mode's tables as the command line names them: what the options
// --table, --rename, --header and --select name is checked against the
// tables and their headers, and the slips that show in the headers alone
// are found before any row is joined.
//
// Every check that fails gives one line (without "natjoin: ") that names
// what was not found and lists what there is; the run then ends with
// status 2 before anything is written.
#ifndef NATJOIN_DRIVER_CSV_TABLES_H_
#define NATJOIN_DRIVER_CSV_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/diagnostics.h"
#include "driver/options.h"
#include "driver/platform.h"
#include "model/table.h"
#include "text/csv_reader.h"

namespace natjoin {

// Each --rename and --header names one table: a name no table has, or one
// that two tables have, is refused. Empty when all are good.
std::string check_table_options(const cli_options& o);

// How table `k`'s names are had: its --header columns and its renames.
csv_header_naming header_naming(const cli_options& o, std::size_t k);

// Every old name of table k's renames is in its header as read. Empty when
// all are.
std::string check_renamed_columns(const cli_options& o, std::size_t k,
                                  const std::vector<std::string>& header_names);

// Every --select column is a column of some table (the result's columns
// are the union of theirs). Empty when all are.
std::string check_selected_columns(const cli_options& o, const std::vector<table>& tables);

// A table's header as the warnings below see it.
struct header_fact {
  std::uint64_t line = 0;
  char delimiter = ',';
  platform::file_identity id;
  bool renamed = false;  // a --rename or --header applies to it
};

// Warnings told before the join: a header that looks like binary bytes, a
// header of one field holding tabs or semicolons (another delimiter), and
// one file given twice with the same names (its join with itself is
// itself). tables[k] was read as facts[k] says, from input k of the sink.
void check_headers(const std::vector<table>& tables, const std::vector<header_fact>& facts,
                   warning_sink* sink);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_CSV_TABLES_H_
