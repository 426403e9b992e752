#include "driver/csv_mode.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "driver/cli.h"
#include "driver/csv_tables.h"
#include "driver/diagnostics.h"
#include "driver/engine_mode.h"
#include "driver/explain.h"
#include "driver/near_miss_warning.h"
#include "driver/options.h"
#include "driver/platform.h"
#include "driver/progress.h"
#include "driver/quote.h"
#include "driver/traps.h"
#include "relational/order.h"
#include "relational/plan.h"
#include "relational/result_writer.h"
#include "text/comment_filter.h"
#include "text/csv_reader.h"
#include "text/csv_writer.h"
#include "text/decompress.h"
#include "text/output.h"
#include "util/thread_pool.h"

namespace natjoin {

std::string problem_text(const std::string& path, const csv_problem& p, bool renamed) {
  switch (p.error) {
    case csv_error::duplicate_name:
      return shell_quoted(path) + ": the column name " + shell_quoted(p.name) +
             (renamed ? " appears twice once its columns are renamed"
                      : " appears twice in the header");
    case csv_error::unclosed_quote:
      return shell_quoted(path) + " line " + std::to_string(p.line) +
             ": a quoted field is never closed";
    case csv_error::read_failed:
      return "cannot read " + shell_quoted(path) + ": " + read_error_text(p.sys_error);
    case csv_error::none:
      break;
  }
  return "cannot read " + shell_quoted(path);
}

namespace {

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

// The chain's result, its columns narrowed to `select` (in that order)
// unless it is empty. REQUIRES: the chain has two tables or more, and
// every selected name is a result column.
chain_plan result_plan(const chain_view& chain, const std::vector<std::string>& select) {
  chain_plan plan;
  // Types are all empty: no merge can meet a conflict.
  plan_chain(chain.tables, &plan);
  if (select.empty()) return plan;
  chain_plan narrowed = plan;
  narrowed.descs.clear();
  narrowed.layout.clear();
  for (const std::string& name : select) {
    for (std::size_t i = 0; i < plan.descs.size(); ++i) {
      if (plan.descs[i].name != name) continue;
      narrowed.descs.push_back(plan.descs[i]);
      narrowed.layout.push_back(plan.layout[i]);
    }
  }
  return narrowed;
}

// A table's columns narrowed to `select`, in that order.
table selected_columns(const table& t, const std::vector<std::string>& select) {
  std::vector<std::size_t> from;
  table out;
  out.name = t.name;
  for (const std::string& name : select) {
    for (std::size_t i = 0; i < t.descs.size(); ++i) {
      if (t.descs[i].name != name) continue;
      from.push_back(i);
      out.descs.push_back(t.descs[i]);
    }
  }
  std::vector<std::string_view> values;
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    values.clear();
    row_view row = t.rows[r];
    std::string_view v;
    while (row.next(&v)) values.push_back(v);
    out.rows.begin_row();
    for (std::size_t i : from)
      out.rows.add_value(i < values.size() ? values[i] : std::string_view());
  }
  return out;
}

// Writes the result of the chain to out; true when it has a row.
// plain_values: no value of the tables needs quotes. `rows_start` is set
// to the output byte where the rows begin, once the header is written.
// With near_misses, the join's near misses are found there once it is
// built, and found() is called then, before any row.
bool write_result(const chain_view& chain, const std::vector<std::string>& select, char delimiter,
                  bool plain_values, output& out, join_report* report,
                  std::atomic<std::uint64_t>* rows_start, std::vector<near_miss>* near_misses,
                  const std::function<void()>& found) {
  if (chain.tables.size() == 1) {
    const table& whole = *chain.tables[0];
    const table narrowed = select.empty() ? table() : selected_columns(whole, select);
    const table& t = select.empty() ? whole : narrowed;
    write_csv_header(t.descs, delimiter, out);
    rows_start->store(out.committed_bytes(), std::memory_order_relaxed);
    write_csv_rows(t, delimiter, out);
    return !t.rows.empty();
  }
  const chain_plan plan = result_plan(chain, select);
  write_csv_header(plan.descs, delimiter, out);
  const std::uint64_t start = out.committed_bytes();
  rows_start->store(start, std::memory_order_relaxed);
  join_options options;
  options.report = report;
  if (near_misses != nullptr) {
    options.built = near_miss_finder(chain.tables, plan, near_misses, found);
  }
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

// The report's tables, in input order, and the join order.
void explain_tables(const std::vector<table>& tables, const chain_view& chain,
                    const std::vector<std::uint64_t>& header_lines, explain_report* report) {
  for (std::size_t f = 0; f < tables.size(); ++f) {
    report->tables.push_back({tables[f].name, header_lines[f], tables[f].rows.size()});
  }
  report->order = chain.inputs;
}

// One table's file, opened, and its reader.
struct csv_input {
  std::unique_ptr<byte_source> file;
  std::unique_ptr<counting_source> counted;  // for the progress line
  std::unique_ptr<comment_filter> comments;
  std::unique_ptr<csv_table_reader> reader;
  header_fact fact;
};

std::string paths_text(const cli_options& o) {
  return o.tables.size() == 1
             ? o.tables[0].path
             : o.tables[0].path + " and " + std::to_string(o.tables.size() - 1) + " more";
}

// Stages of a run after its tables are read, for out_of_memory().
constexpr std::size_t kJoining = static_cast<std::size_t>(-1);
constexpr std::size_t kWriting = kJoining - 1;

// The message for memory that ran out while reading table `at`, or at one
// of the stages after.
int out_of_memory(std::size_t at, const cli_options& options) {
  if (at == kWriting) return fail("out of memory while writing " + shell_quoted(options.result));
  if (at == kJoining) return fail("out of memory while joining");
  return fail("out of memory while reading " + shell_quoted(options.tables[at].path));
}

}  // namespace

namespace {

// The run; *stage tells what memory that runs out was wanted for.
int run_tables(const cli_options& options, std::size_t* stage) {
  if (std::string bad = check_table_options(options); !bad.empty()) return fail(bad);
  if (options.plan || !options.sql_engine.empty()) return run_engine_request(options);

  // Before any thread starts, so that the signals reach only their watcher.
  platform::on_termination(nullptr);

  run_progress progress;
  std::unique_ptr<progress_line> line;
  // Not between the result's lines on the same terminal.
  if (!options.quiet && platform::stderr_is_terminal() &&
      !(options.result == "-" && platform::stdout_is_stderr_terminal())) {
    line = std::make_unique<progress_line>(&progress, stderr, progress_delay());
  }
  auto stop_progress = [&line] {
    if (line) line->stop();
  };

  std::string reason;
  std::vector<std::string> paths;
  for (const table_arg& t : options.tables) paths.push_back(t.path);
  std::vector<csv_input> inputs(options.tables.size());
  std::vector<platform::file_identity> ids;
  std::uint64_t total_bytes = 0;
  bool sizes_known = true;  // every input's size is known in advance
  for (std::size_t f = 0; f < inputs.size(); ++f) {
    *stage = f;
    const std::string& path = paths[f];
    csv_input& in = inputs[f];
    platform::file_identity& id = in.fact.id;
    in.file = path == "-" ? platform::open_standard_input(&id, &reason)
                          : platform::open_input(path, &id, &reason);
    if (!in.file) return fail("cannot read " + shell_quoted(path) + ": " + reason);
    in.file = decoded_input(std::move(in.file));
    for (std::size_t g = 0; g < f; ++g) {
      const platform::file_identity& other = inputs[g].fact.id;
      if (id.known && other.known && !id.regular && id.device == other.device &&
          id.inode == other.inode) {
        return fail(shell_quoted(paths[g]) + " and " + shell_quoted(path) +
                    " are one pipe, which can be read only once");
      }
    }
    ids.push_back(id);
    total_bytes += in.file->size_hint();
    sizes_known = sizes_known && in.file->size_hint() > 0;
    byte_source* source = in.file.get();
    if (line) {
      in.counted = std::make_unique<counting_source>(source, &progress);
      source = in.counted.get();
    }
    in.fact.delimiter = options.delimiter != 0 ? options.delimiter : file_delimiter(path);
    if (options.comment != 0) {
      in.comments = std::make_unique<comment_filter>(source, options.comment, in.fact.delimiter);
      source = in.comments.get();
    }
    // Every reader is open at once, from the headers to the rows: a small
    // file's buffer is its size, not the block a large one is read in.
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    const std::size_t size = in.file->size_hint();
    in.reader = std::make_unique<csv_table_reader>(source, in.fact.delimiter,
                                                   size > 0 && size < kBlock ? size + 1 : kBlock);
  }
  // A share of a whole only when every size is known: a pipe's or a
  // compressed file's bytes would run past a sum of the others'.
  progress.input_size.store(sizes_known ? total_bytes : 0, std::memory_order_relaxed);
  configure_threads(options.threads, sizes_known ? total_bytes : 0);
  const char delimiter = result_delimiter(options);

  // Every header is read, and what the options name in them checked,
  // before the result is opened: a name that is not there leaves it as it
  // was.
  std::vector<table> tables(inputs.size());
  std::vector<std::uint64_t> header_lines;
  for (std::size_t f = 0; f < inputs.size(); ++f) {
    *stage = f;
    const csv_header_naming naming = header_naming(options, f);
    tables[f].name = options.tables[f].name;
    csv_table_reader& reader = *inputs[f].reader;
    if (!reader.read_header(&tables[f], naming)) {
      stop_progress();
      return fail(problem_text(paths[f], reader.problem(), !naming.renamed.empty()));
    }
    if (std::string bad = check_renamed_columns(options, f, reader.header_names()); !bad.empty()) {
      stop_progress();
      return fail(bad);
    }
    inputs[f].fact.line = reader.header_line();
    inputs[f].fact.renamed = !naming.given.empty() || !naming.renamed.empty();
    header_lines.push_back(reader.header_line());
  }
  if (std::string bad = check_selected_columns(options, tables); !bad.empty()) {
    stop_progress();
    return fail(bad);
  }

  bool same_file = false;
  std::unique_ptr<byte_sink> sink =
      options.result == "-" ? platform::open_standard_output(ids, &same_file, &reason)
                            : platform::open_output(options.result, ids, &same_file, &reason);
  if (same_file) {
    stop_progress();
    return fail("a table and the result are the same file: " + shell_quoted(options.result));
  }
  if (!sink) {
    stop_progress();
    return fail("cannot write " + shell_quoted(options.result) + ": " + reason);
  }
  sink->records_quoted();
  std::unique_ptr<counting_sink> counted_sink;
  byte_sink* to = sink.get();
  if (line) {
    counted_sink = std::make_unique<counting_sink>(to, &progress);
    to = counted_sink.get();
  }

  // Memory, or a thread, that cannot be had while the tables are read ends
  // the run with one line; the result then holds nothing.
  bool written = false;
  // What is known before the join is told before the result's first row;
  // what the join shows, after its last.
  warning_sink early(paths);
  warning_sink late(paths);
  input_watch widths(&early);
  explain_report report;
  // The files' bytes as they lie on disk, when every size is known.
  report.input_bytes = sizes_known ? total_bytes : 0;
  join_report run;
  std::string explained;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  try {
    // Every table is read before the result starts.
    std::vector<natjoin::row_lines> row_lines;  // per file
    std::vector<near_miss> near_misses;
    bool plain_values = true;
    for (std::size_t f = 0; f < inputs.size(); ++f) {
      *stage = f;
      csv_table_reader& reader = *inputs[f].reader;
      if (!reader.read_rows(&tables[f])) {
        stop_progress();
        return fail(problem_text(paths[f], reader.problem()));
      }
      // A value read with another delimiter than the result's may hold it.
      plain_values = plain_values && reader.plain_values() && inputs[f].fact.delimiter == delimiter;
      if (!options.quiet) note_widths(reader, f, tables[f], &widths);
      row_lines.push_back(reader.lines());
      inputs[f].reader.reset();
      inputs[f].comments.reset();
      inputs[f].counted.reset();
      inputs[f].file.reset();
    }
    // A table alone is written in its header's width too: its rows' widths
    // matter whether or not it is joined.
    *stage = kJoining;
    widths.finish(std::max<std::size_t>(tables.size(), 2));
    const chain_view chain = join_order(tables, header_lines);
    if (options.explain) {
      report.phases.push_back({"reading", seconds_since(start), platform::peak_memory_bytes(), {}});
    }
    const std::chrono::steady_clock::time_point joining = std::chrono::steady_clock::now();
    prefix_rows rows(chain);
    if (!options.quiet) {
      std::vector<header_fact> facts;
      for (const csv_input& in : inputs) facts.push_back(in.fact);
      check_headers(tables, facts, &early);
      if (chain.tables.size() >= 2) {
        chain_plan plan;
        plan_chain(chain.tables, &plan);
        check_steps(chain, plan, &rows, &early);
      }
      if (!early.empty()) {
        const std::string told = early.render();
        if (line) {
          line->print_above(told);
        } else {
          std::fwrite(told.data(), 1, told.size(), stderr);
          std::fflush(stderr);
        }
      }
    }

    {
      *stage = kWriting;
      output out(to, platform::line_end());
      *stage = kJoining;
      platform::on_termination([&out, &line] {
        if (line) line->clear_for_exit();
        out.flush_and_stop(std::chrono::milliseconds(1000), std::chrono::milliseconds(1000));
      });
      bool exhausted = false;
      bool has_rows = false;
      const std::uint64_t result_start = out.committed_bytes();
      try {
        has_rows = write_result(
            chain, options.select, delimiter, plain_values, out, options.explain ? &run : nullptr,
            &progress.result_start, options.quiet ? nullptr : &near_misses, [&] {
              // Told before the first row.
              const std::string told =
                  near_miss_lines(chain, paths, near_misses, [&](std::size_t k, std::uint32_t row) {
                    return row_lines[chain.input(k)].line(row);
                  });
              if (told.empty()) return;
              if (line) {
                line->print_above(told);
              } else {
                std::fwrite(told.data(), 1, told.size(), stderr);
                std::fflush(stderr);
              }
            });
      } catch (const std::bad_alloc&) {
        exhausted = true;
      } catch (const std::system_error&) {
        exhausted = true;  // a thread that could not be started
      }
      if (exhausted || out.out_of_memory()) {
        // The lines committed so far are written: the result ends at a line end.
        out.finish();
        platform::on_termination(nullptr);
        stop_progress();
        return fail(out.out_of_memory()
                        ? "out of memory while writing " + shell_quoted(options.result)
                        : std::string("out of memory while joining"));
      }
      written = out.finish();
      int write_error = out.error();
      if (written && !sink->close()) {
        written = false;
        write_error = sink->error();
      }
      stop_progress();
      if (!written && platform::is_broken_pipe(write_error)) platform::die_of_broken_pipe();
      if (!written) reason = platform::error_text(write_error);
      platform::on_termination(nullptr);
      if (written && (!options.quiet || options.explain)) {
        // The join's checks and the report join prefixes of the chain
        // again; memory they cannot have costs the warnings and the
        // report, never the result or the status.
        try {
          chain_plan plan;
          if (chain.tables.size() >= 2) plan_chain(chain.tables, &plan);
          if (!options.quiet && !has_rows && chain.tables.size() >= 2) {
            check_empty_result(chain, plan, &rows, &late);
          }
          if (options.explain) {
            explain_tables(tables, chain, header_lines, &report);
            report.result_known = true;
            report.result_bytes = out.committed_bytes() - result_start;
            if (chain.tables.size() >= 2) {
              explain_join(chain, plan, run, &rows, &report);
            } else {
              report.result_rows = chain.tables.empty() ? 0 : chain.tables[0]->rows.size();
              report.phases.push_back(
                  {"writing", seconds_since(joining), platform::peak_memory_bytes(), {}});
            }
            explained = render_explain(report, paths_text(options));
          }
        } catch (const std::bad_alloc&) {
        } catch (const std::system_error&) {
        }
      }
    }
  } catch (const std::bad_alloc&) {
    stop_progress();
    return out_of_memory(*stage, options);
  } catch (const std::system_error&) {
    stop_progress();
    return out_of_memory(*stage, options);
  }
  if (!written) return fail("cannot write " + shell_quoted(options.result) + ": " + reason);
  const std::string told = late.render() + explained;
  std::fwrite(told.data(), 1, told.size(), stderr);
  std::fflush(stderr);
  return kExitOk;
}

}  // namespace

int run_csv_mode(const cli_options& options) {
  // Memory, or a thread, that cannot be had ends the run with one line,
  // wherever it was wanted.
  std::size_t stage = 0;
  try {
    return run_tables(options, &stage);
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
  }
  return out_of_memory(stage, options);
}

}  // namespace natjoin
