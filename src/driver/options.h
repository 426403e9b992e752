// The command line, parsed into one value that every part of a run reads:
//
//   natjoin [OPTION...] INPUT OUTPUT                 the text mode
//   natjoin --csv [OPTION...] TABLE... [OPTION...]   the CSV mode
//
// Options may stand before, between and after the paths; `--` ends them,
// so that a path may begin with '-', and "-" alone is a path (standard
// input or output). A long option's value follows it as the next argument
// or after '=' (`--threads=4`); a short one's as the next argument.
//
// The mode: CSV when `--csv` or any option only the CSV mode has (--tsv,
// --delimiter, -o, --table, --rename, --select, --header, --comment,
// --plan, --sql)
// stands anywhere before `--`, or when the first path and the second (if
// there is one), where INPUT and OUTPUT would stand, name CSV or TSV files
// by their extension (is_table_file()): a forgotten --csv never truncates
// a file meant as an input. Otherwise the text mode: the first
// two paths are INPUT and OUTPUT and every argument after OUTPUT is
// ignored, whatever it looks like, as it always was (a CSV-mode option
// there still makes the run a CSV run).
//
// Refused, as a usage error: an unknown option, an option without its
// value, a bad value, a single-valued option given twice with different
// values (the same value twice is that value), "-" given twice as a CSV
// table, too few paths. `--help` and `--version` anywhere (in the text
// mode, before OUTPUT) ask for that text instead of a run, before any
// other error is looked at.
//
// What the options name (tables, columns) is checked against the files
// once they are open: see driver/csv_tables.h.
#ifndef NATJOIN_DRIVER_OPTIONS_H_
#define NATJOIN_DRIVER_OPTIONS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace natjoin {

enum class run_mode { text, csv };

// One table of the CSV mode, in command-line order.
struct table_arg {
  std::string name;    // --table's NAME, or table_name(path)
  std::string path;    // "-": standard input
  bool named = false;  // given as --table NAME=FILE
};

// --rename TABLE:OLD=NEW[,OLD=NEW...]
struct rename_arg {
  std::string table;
  std::vector<std::pair<std::string, std::string>> columns;  // old, new
};

// --header TABLE:COL[,COL...]: the columns of a file without a header line.
struct header_arg {
  std::string table;
  std::vector<std::string> columns;
};

struct cli_options {
  enum class action { run, help, version, usage_error };
  action what = action::run;
  run_mode mode = run_mode::text;
  bool quiet = false;    // -q, --quiet: no warnings, no progress line
  bool explain = false;  // --explain: the report on standard error
  unsigned threads = 0;  // --threads N: the join's workers; 0: one per usable core

  // The text mode's two paths.
  std::string input, output;

  // The CSV mode's.
  std::vector<table_arg> tables;
  std::string result = "-";  // -o RESULT, --output RESULT
  bool result_given = false;
  // --tsv or --delimiter C: every file's and the result's; 0: by each
  // file's extension (file_delimiter()), the result's by result_delimiter().
  char delimiter = 0;
  std::vector<rename_arg> renames;  // in command-line order
  std::vector<header_arg> headers;
  std::vector<std::string> select;  // --select: the result's columns, in order; empty: all
  char comment = 0;                 // --comment C: lines that begin with C are skipped; 0: none
  // --plan, --sql ENGINE ("duckdb" or "spark"): the join described for
  // another engine instead of run (driver/engine_mode.h).
  bool plan = false;
  std::string sql_engine;

  // usage_error: one line without "natjoin: ", or empty when the paths are
  // too few.
  std::string error;
};

cli_options parse_options(int argc, char** argv);

// The value of --threads: a whole number from 1 to kMaxThreads, or 0 when
// `text` is not one.
constexpr unsigned kMaxThreads = 1024;
unsigned parse_threads(std::string_view text);

// The extension of a file name that says its format, after any compression
// extension (.gz, .bz2, .xz, .zst) is set aside, in lower case: "csv" for
// "Flights.CSV.gz"; empty when there is none.
std::string format_extension(std::string_view path);

// The path names a CSV or TSV file: its format extension is csv, tsv or tab.
bool is_table_file(std::string_view path);

// A table's name from its path: the file name without its folders, its
// compression extension and its format extension ("flights.csv.gz" is
// "flights", "a.b.csv" is "a.b"). "-" is "-".
std::string table_name(std::string_view path);

// The delimiter a file is read with when no option gives one: a tab for a
// .tsv or .tab file, else a comma.
char file_delimiter(std::string_view path);

// The result's delimiter when no option gives one: a tab when RESULT is a
// .tsv or .tab file, a comma when it is a .csv file; otherwise (standard
// output, another name) a tab when every table is read tab-separated, else
// a comma.
char result_delimiter(const cli_options& o);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_OPTIONS_H_
