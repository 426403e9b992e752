#include "driver/csv_mode.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "driver/cli.h"
#include "driver/diagnostics.h"
#include "driver/explain.h"
#include "driver/options.h"
#include "driver/platform.h"
#include "driver/quote.h"
#include "driver/traps.h"
#include "relational/order.h"
#include "relational/plan.h"
#include "relational/result_writer.h"
#include "text/csv_reader.h"
#include "text/csv_writer.h"
#include "text/output.h"
#include "util/thread_pool.h"

namespace natjoin {

namespace {

constexpr const char kCsvUsage[] =
    "usage: natjoin --csv [-q] [--explain] [--threads N] [--tsv | --delimiter C]\n"
    "                     [-o RESULT] TABLE.csv...\n";

int usage_error(const std::string& message) { return fail_usage(message, kCsvUsage); }

struct csv_options {
  char delimiter = ',';
  bool quiet = false;
  bool explain = false;
  unsigned threads = 0;  // 0: one per usable core
  std::string result = "-";
  std::vector<std::string> files;
};

// Parses the arguments after "--csv"; returns an error message, empty when
// they are good.
std::string parse_options(int argc, char** argv, csv_options* o) {
  bool delimiter_given = false;
  bool options_end = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_end || arg == "-" || arg.empty() || arg[0] != '-') {
      o->files.push_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "--tsv" || arg == "--delimiter" || arg.rfind("--delimiter=", 0) == 0) {
      if (delimiter_given) return "give one delimiter: --tsv or --delimiter C";
      delimiter_given = true;
      std::string value;
      if (arg == "--tsv") {
        value = "\t";
      } else if (arg == "--delimiter") {
        if (i + 1 == argc) return "--delimiter needs a character";
        value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--delimiter="));
      }
      if (value.size() != 1) return "the delimiter must be one byte: " + shell_quoted(value);
      if (value[0] == '"' || value[0] == '\r' || value[0] == '\n') {
        return "the delimiter cannot be a double quote, CR or LF";
      }
      o->delimiter = value[0];
    } else if (arg == "-o" || arg == "--output") {
      if (i + 1 == argc) return arg + " needs a file name";
      o->result = argv[++i];
    } else if (arg == "-q" || arg == "--quiet") {
      o->quiet = true;
    } else if (arg == "--csv") {
      // Said again: nothing to do.
    } else if (arg == "--explain") {
      o->explain = true;
    } else if (arg == "--threads" || arg.rfind("--threads=", 0) == 0) {
      std::string value;
      if (arg == "--threads") {
        if (i + 1 == argc) return "--threads needs a number";
        value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--threads="));
      }
      o->threads = parse_threads(value);
      if (o->threads == 0) {
        return "--threads takes a whole number from 1 to " + std::to_string(kMaxThreads) +
               ", not " + shell_quoted(value);
      }
    } else {
      return "unknown option " + shell_quoted(arg);
    }
  }
  if (o->files.empty()) return "no table given";
  return {};
}

// The file name without its folders and its last extension.
std::string table_name(const std::string& path) {
  std::size_t base = path.find_last_of("/\\");
  std::string name = base == std::string::npos ? path : path.substr(base + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string problem_text(const std::string& path, const csv_problem& p) {
  switch (p.error) {
    case csv_error::duplicate_name:
      return shell_quoted(path) + ": the column name " + shell_quoted(p.name) +
             " appears twice in the header";
    case csv_error::unclosed_quote:
      return shell_quoted(path) + " line " + std::to_string(p.line) +
             ": a quoted field is never closed";
    case csv_error::read_failed:
      return "cannot read " + shell_quoted(path) + ": " + platform::error_text(p.sys_error);
    case csv_error::none:
      break;
  }
  return "cannot read " + shell_quoted(path);
}

// The tables in join order, each with its header line and its file.
chain_view join_order(const std::vector<table>& tables,
                      const std::vector<std::uint64_t>& header_lines) {
  chain_view chain;
  for (const table& t : tables) chain.tables.push_back(&t);
  sort_tables(chain.tables);
  for (const table* t : chain.tables) {
    const std::size_t i = static_cast<std::size_t>(t - tables.data());
    chain.lines.push_back(header_lines[i]);
    chain.inputs.push_back(i);
  }
  return chain;
}

// Writes the result of the chain to out; true when it has a row.
// plain_values: no value of the tables needs quotes.
bool write_result(const chain_view& chain, char delimiter, bool plain_values, output& out,
                  join_report* report) {
  if (chain.tables.size() == 1) {
    write_csv_header(chain.tables[0]->descs, delimiter, out);
    write_csv_rows(*chain.tables[0], delimiter, out);
    return !chain.tables[0]->rows.empty();
  }
  chain_plan plan;
  // Types are all empty: no merge can meet a conflict.
  plan_chain(chain.tables, &plan);
  write_csv_header(plan.descs, delimiter, out);
  const std::uint64_t start = out.committed_bytes();
  join_options options;
  options.report = report;
  write_chain_rows(chain.tables, plan, out, row_format{true, delimiter, plain_values}, options);
  return out.committed_bytes() > start;
}

// The text mode's warnings that apply to CSV files: rows of another width
// than their header, told per file as the reader counted them.
void note_widths(const csv_table_reader& reader, std::size_t file, const table& t,
                 input_watch* watch) {
  watch->input = file;
  watch->header(reader.header_line(), {}, t, true);
  const width_tally& w = reader.widths();
  if (w.narrow > 0) {
    watch->row_width(w.first_narrow_line, w.first_narrow_values, t.descs.size(), w.narrow);
  }
  if (w.wide > 0) {
    watch->row_width(w.first_wide_line, w.first_wide_values, t.descs.size(), w.wide);
  }
}

// ... and on the join: steps with no shared name or with names equal but
// for letter case, and a step that matched none when the result is empty.
void check_join(const chain_view& chain, bool result_has_rows, prefix_rows* rows,
                warning_sink* sink) {
  if (chain.tables.size() < 2) return;
  chain_plan plan;
  plan_chain(chain.tables, &plan);
  check_steps(chain, plan, rows, sink);
  if (!result_has_rows) check_empty_result(chain, plan, rows, sink);
}

// The report's tables, in input order, and the join order.
void explain_tables(const std::vector<table>& tables, const chain_view& chain,
                    const std::vector<std::uint64_t>& header_lines, explain_report* report) {
  for (std::size_t f = 0; f < tables.size(); ++f) {
    report->tables.push_back({tables[f].name, header_lines[f], tables[f].rows.size()});
  }
  report->order = chain.inputs;
}

}  // namespace

int run_csv_mode(int argc, char** argv) {
  csv_options options;
  std::string bad = parse_options(argc, argv, &options);
  if (!bad.empty()) return usage_error(bad);
  configure_threads(options.threads);

  // Before any thread starts, so that the signals reach only their watcher.
  platform::on_termination(nullptr);

  std::string reason;
  std::vector<std::unique_ptr<byte_source>> sources;
  std::vector<platform::file_identity> ids;
  bool standard_input_taken = false;
  for (const std::string& path : options.files) {
    platform::file_identity id;
    std::unique_ptr<byte_source> source;
    if (path == "-") {
      if (standard_input_taken) return usage_error("standard input ('-') given twice");
      standard_input_taken = true;
      source = platform::open_standard_input(&id, &reason);
    } else {
      source = platform::open_input(path, &id, &reason);
    }
    if (!source) return fail("cannot read " + shell_quoted(path) + ": " + reason);
    sources.push_back(std::move(source));
    ids.push_back(id);
  }
  bool same_file = false;
  std::unique_ptr<byte_sink> sink =
      options.result == "-" ? platform::open_standard_output(ids, &same_file, &reason)
                            : platform::open_output(options.result, ids, &same_file, &reason);
  if (same_file) {
    return fail("a table and the result are the same file: " + shell_quoted(options.result));
  }
  if (!sink) return fail("cannot write " + shell_quoted(options.result) + ": " + reason);

  // Memory, or a thread, that cannot be had while the tables are read ends
  // the run with one line; the result then holds nothing.
  bool written = false;
  warning_sink warnings(options.files);
  input_watch widths(&warnings);
  explain_report report;
  join_report run;
  std::string explained;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  try {
    // Every table is read before the result starts.
    std::vector<table> tables;
    std::vector<std::uint64_t> header_lines;
    bool plain_values = true;
    for (std::size_t f = 0; f < options.files.size(); ++f) {
      csv_table_reader reader(sources[f].get(), options.delimiter);
      table t;
      t.name = table_name(options.files[f]);
      const bool good = reader.read_header(&t) && reader.read_rows(&t);
      if (!good) return fail(problem_text(options.files[f], reader.problem()));
      sources[f].reset();
      plain_values = plain_values && reader.plain_values();
      if (!options.quiet) note_widths(reader, f, t, &widths);
      header_lines.push_back(reader.header_line());
      tables.push_back(std::move(t));
    }
    // A table alone is written in its header's width too: its rows' widths
    // matter whether or not it is joined.
    widths.finish(std::max<std::size_t>(tables.size(), 2));
    const chain_view chain = join_order(tables, header_lines);
    if (options.explain) {
      report.phases.push_back({"reading", seconds_since(start), platform::peak_memory_bytes(), {}});
    }
    const std::chrono::steady_clock::time_point joining = std::chrono::steady_clock::now();

    {
      output out(sink.get(), platform::line_end());
      platform::on_termination([&out] {
        out.flush_and_stop(std::chrono::milliseconds(1000), std::chrono::milliseconds(1000));
      });
      bool exhausted = false;
      bool has_rows = false;
      const std::uint64_t result_start = out.committed_bytes();
      try {
        has_rows = write_result(chain, options.delimiter, plain_values, out,
                                options.explain ? &run : nullptr);
      } catch (const std::bad_alloc&) {
        exhausted = true;
      } catch (const std::system_error&) {
        exhausted = true;  // a thread that could not be started
      }
      if (exhausted || out.out_of_memory()) {
        // The lines committed so far are written: the result ends at a line end.
        out.finish();
        platform::on_termination(nullptr);
        return fail(out.out_of_memory()
                        ? "out of memory while writing " + shell_quoted(options.result)
                        : std::string("out of memory while joining"));
      }
      written = out.finish();
      if (!written && platform::is_broken_pipe(out.error())) platform::die_of_broken_pipe();
      if (!written) reason = platform::error_text(out.error());
      platform::on_termination(nullptr);
      if (written && (!options.quiet || options.explain)) {
        // The join's checks and the report join prefixes of the chain
        // again; memory they cannot have costs the warnings and the
        // report, never the result or the status.
        try {
          prefix_rows rows(chain);
          if (!options.quiet) check_join(chain, has_rows, &rows, &warnings);
          if (options.explain) {
            explain_tables(tables, chain, header_lines, &report);
            report.result_known = true;
            report.result_bytes = out.committed_bytes() - result_start;
            if (chain.tables.size() >= 2) {
              chain_plan plan;
              plan_chain(chain.tables, &plan);
              explain_join(chain, plan, run, &rows, &report);
            } else {
              report.result_rows = chain.tables.empty() ? 0 : chain.tables[0]->rows.size();
              report.phases.push_back(
                  {"writing", seconds_since(joining), platform::peak_memory_bytes(), {}});
            }
            explained = render_explain(report, options.files.size() == 1
                                                   ? options.files[0]
                                                   : options.files[0] + " and " +
                                                         std::to_string(options.files.size() - 1) +
                                                         " more");
          }
        } catch (const std::bad_alloc&) {
        } catch (const std::system_error&) {
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading the tables");
  } catch (const std::system_error&) {
    return fail("out of memory while reading the tables");
  }
  if (!written) return fail("cannot write " + shell_quoted(options.result) + ": " + reason);
  const std::string told = warnings.render() + explained;
  std::fwrite(told.data(), 1, told.size(), stderr);
  std::fflush(stderr);
  return kExitOk;
}

}  // namespace natjoin
