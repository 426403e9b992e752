/*
 * Carries out a run on open streams: process() calls input_pass, which echoes the input and keeps
 * the tables the query names, then join_pass, which orders them, plans the join and writes the
 * result. Failures are not thrown from here but read from the streams' failed() state and turned
 * into a status. join_watch gathers the optional warnings and report around the join, and its
 * calls must keep their order: tables, before_result, then joined.
 */
#include "driver/passes.h"

#include <chrono>
#include <optional>
#include <utility>

#include "driver/near_miss_warning.h"
#include "driver/platform.h"
#include "driver/query.h"
#include "relational/near_miss.h"
#include "relational/order.h"
#include "relational/result_writer.h"
#include "text/reader.h"
#include "text/writer.h"

namespace natjoin {

std::vector<table> input_pass(line_reader& in, output& out, run_watch* watch,
                              std::vector<std::uint64_t>* header_lines) {
  // Either may be null without the other, so the code below tests the one it uses.
  input_watch* notes = watch != nullptr ? watch->watch_input : nullptr;
  warning_sink* warnings = watch != nullptr ? watch->warnings : nullptr;
  std::string_view line;
  std::string joinstr;
  bool binary = false;  // told of already
  if (in.next(&line)) {
    // A copy, because `line` is reused for the next read while the query text is needed until the
    // index is built.
    joinstr.assign(line);
    if (notes != nullptr) notes->line = 1;
    if (warnings != nullptr) binary = check_binary_start(line, 1, warnings);
  }
  // An input that could not be read at all has no query line to copy.
  if (!in.failed()) out.write_line(joinstr);
  if (in.next(&line)) {  // line 2 is read and dropped
    if (notes != nullptr) notes->line = 2;
    if (warnings != nullptr) {
      if (!binary) check_binary_start(line, 2, warnings);
      check_line_two(line, warnings);
    }
  }

  // Copied before the move on the next line empties joinstr; check_query needs the text after all
  // blocks are read.
  std::string query_line = notes != nullptr ? joinstr : std::string();
  joinstr_index query(std::move(joinstr));
  std::vector<table> selected;
  keep_filter selects = [&](const table& header) { return query.named(header.name); };
  table t;
  bool kept = false;
  // The output is tested first, so no further block is read once the echo has failed.
  while (!out.failed() && read_block(in, out, &t, selects, &kept, notes)) {
    if (kept) {
      selected.push_back(std::move(t));
      if (notes != nullptr && header_lines != nullptr) {
        // The last block noted is the one just read. Pushing here, next to `selected`, keeps the
        // two lists parallel, index for index.
        header_lines->push_back(notes->blocks.back().line);
      }
    }
    // A kept table was moved from and a dropped one may still hold data; either way the next block
    // starts from a fresh table.
    t = table();
  }
  if (notes != nullptr) {
    notes->finish(selected.size());
    if (warnings != nullptr) check_query(query_line, notes->blocks, warnings);
  }
  return selected;
}

namespace {

// The watch's part of a join: the report's tables, order and steps, and the
// warnings on the tables and the steps.
struct join_watch {
  // Null when nobody watches. Most methods then do nothing, but near_misses_found() needs it set,
  // and is only hooked up when there are warnings.
  run_watch* watch;
  chain_view chain;
  // Set on construction, so the reported time also covers ordering and planning.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::vector<near_miss> near_misses = {};  // found once the join is built

  // A block's rows are the lines after its header.
  row_line_of row_line() const {
    return [this](std::size_t k, std::uint32_t row) { return chain.lines[k] + 1 + row; };
  }
  // Once the join is built: its near misses, told at once where they can be.
  void near_misses_found() const {
    // Without `tell` nothing is lost: joined() adds these to the warnings later.
    if (watch->tell) {
      watch->tell(near_miss_lines(chain, {watch->input_path}, near_misses, row_line()));
    }
  }

  explain_report* explain() const { return watch != nullptr ? watch->explain : nullptr; }
  warning_sink* warnings() const { return watch != nullptr ? watch->warnings : nullptr; }

  void mark_result_start(std::uint64_t at) const {
    if (watch != nullptr && watch->result_start != nullptr) {
      // Relaxed order suffices for a lone number; a reader must not infer from it that other data
      // is ready.
      watch->result_start->store(at, std::memory_order_relaxed);
    }
  }

  // Before the join: the tables in input and join order.
  void tables(const std::vector<table>& selected, const std::vector<std::uint64_t>& lines) {
    if (watch == nullptr) return;
    for (const table* t : chain.tables) {
      // The pointer difference recovers the input index, so chain.tables must point into
      // `selected`. Tables A, B, C joined as B, C, A give the order 1, 2, 0.
      const std::size_t i = static_cast<std::size_t>(t - selected.data());
      // 0 stands for an unknown line, as when the caller passes no header_lines.
      chain.lines.push_back(i < lines.size() ? lines[i] : 0);
      if (explain() != nullptr) explain()->order.push_back(i);
    }
    if (explain() != nullptr) {
      for (std::size_t i = 0; i < selected.size(); ++i) {
        explain()->tables.push_back(
            {selected[i].name, i < lines.size() ? lines[i] : 0, selected[i].rows.size()});
      }
    }
    if (warnings() != nullptr && selected.size() >= 2) {
      for (std::size_t i = 0; i < selected.size(); ++i) {
        check_attribute_order(selected[i], i < lines.size() ? lines[i] : 0, warnings());
      }
    }
  }

  // The join's prefixes, counted once for the warnings and the report.
  prefix_rows& rows() {
    // Built on first use, so it costs nothing when neither warnings nor report ask for it. The
    // chain must be complete and sorted by then.
    if (!prefix) prefix.emplace(chain);
    return *prefix;
  }
  std::optional<prefix_rows> prefix = std::nullopt;

  // Before the result section: the checks that need no joined row, then
  // every warning so far told.
  void before_result(const chain_plan* plan) {
    if (watch == nullptr) return;
    if (plan != nullptr && warnings() != nullptr) check_steps(chain, *plan, &rows(), warnings());
    // Called even without a plan, so that warnings from the input pass are told for zero or one
    // table too.
    if (watch->before_result) watch->before_result();
  }

  void conflict(const type_conflict& c, run_outcome* outcome) {
    if (watch == nullptr) return;
    outcome->conflict_line = conflict_line(chain, c, watch->input_path);
    if (explain() != nullptr) explain()->conflict = true;
  }

  // After the result section: the checks and counts that need the tables.
  void joined(const chain_plan* plan, std::uint64_t result_bytes, std::uint64_t one_table_rows,
              const join_report& run = {}) {
    if (watch == nullptr) return;
    // Time and memory are taken first, so that the checks below do not count as writing.
    const double writing = seconds_since(start);
    const std::uint64_t peak = platform::peak_memory_bytes();
    explain_report* ex = explain();
    if (ex != nullptr) {
      ex->result_known = true;
      ex->result_bytes = result_bytes;
      ex->result_rows = one_table_rows;
    }
    if (plan == nullptr) {
      if (ex != nullptr) ex->phases.push_back({"writing", writing, peak, {}});
      return;
    }
    if (warnings() != nullptr) {
      // The count starts after the header line, so 0 bytes means that no row was joined.
      if (result_bytes == 0) check_empty_result(chain, *plan, &rows(), warnings());
      // With `tell` they were reported when the join was built; adding them again would repeat
      // them.
      if (!watch->tell) {
        warn_near_misses(chain, {watch->input_path}, near_misses, row_line(), warnings());
      }
    }
    if (ex != nullptr) explain_join(chain, *plan, run, &rows(), ex);
  }
};

}  // namespace

run_outcome join_pass(const std::vector<table>& selected, output& out, run_watch* watch,
                      const std::vector<std::uint64_t>& header_lines) {
  run_outcome outcome;
  join_watch w{watch, {}};
  // A reference into the watch, so sorting it also sets the order w works with. Its pointers lead
  // into `selected`, which must stay unchanged throughout.
  std::vector<const table*>& chain = w.chain.tables;
  for (const table& t : selected) chain.push_back(&t);
  sort_tables(chain);
  // Must follow the sort, since it records the join order.
  w.tables(selected, header_lines);
  if (selected.size() < 2) {
    static const table kEmpty;
    const table& only = selected.empty() ? kEmpty : *chain[0];
    w.before_result(nullptr);
    out.write_line({});
    // write_table writes header and rows in one go, so the start of the rows is worked out
    // beforehand: 100 bytes committed, a header of 20 and a line end of 1 give 121. Without a
    // watch the header's size is not computed, as nobody reads the mark.
    const std::uint64_t start =
        out.committed_bytes() +
        (watch != nullptr ? header_line(only).size() + out.line_end().size() : 0);
    w.mark_result_start(start);
    write_table(only, out);
    w.joined(nullptr, out.committed_bytes() - start, only.rows.size());
    return outcome;
  }
  chain_plan plan;
  // Every schema merge runs before any row is paired: a conflict anywhere in
  // the chain stops the run before the result section starts.
  if (std::optional<type_conflict> c = plan_chain(chain, &plan)) {
    outcome.status = run_status::type_conflict;
    outcome.conflict = std::move(*c);
    w.conflict(outcome.conflict, &outcome);
    return outcome;
  }
  w.before_result(&plan);
  out.write_line({});
  table head;
  head.name = "result";
  // From here on plan.descs is moved from; later code must take the columns from head.
  head.descs = std::move(plan.descs);
  out.write_line(header_line(head));
  const std::uint64_t start = out.committed_bytes();
  w.mark_result_start(start);
  join_report run;
  join_options options;
  if (w.explain() != nullptr) options.report = &run;
  if (w.warnings() != nullptr) {
    // The callback and the finder refer to w, so it has to live until write_chain_rows returns.
    options.built = near_miss_finder(chain, plan, &w.near_misses, [&w] { w.near_misses_found(); });
  }
  write_chain_rows(chain, plan, out, row_format{}, options);
  // Skipped after a failed write: a partial byte count would be reported as the result, and a
  // count of 0 could pass for an empty join.
  if (watch != nullptr && !out.failed()) w.joined(&plan, out.committed_bytes() - start, 0, run);
  return outcome;
}

run_outcome process(line_reader& in, output& out, run_watch* watch, run_phase* phase) {
  run_phase ignored;
  if (phase == nullptr) phase = &ignored;
  *phase = run_phase::reading;
  std::vector<std::uint64_t> header_lines;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::vector<table> selected = input_pass(in, out, watch, &header_lines);
  explain_report* ex = watch != nullptr ? watch->explain : nullptr;
  if (ex != nullptr) {
    ex->phases.push_back({"reading", seconds_since(start), platform::peak_memory_bytes(), {}});
  }
  run_outcome outcome;
  // A failed read is reported ahead of a failed write, and no join is tried on tables that may be
  // incomplete.
  if (in.failed()) {
    outcome.status = run_status::read_failed;
  } else if (!out.failed()) {
    *phase = run_phase::joining;
    outcome = join_pass(selected, out, watch, header_lines);
  }
  // Only an ok is replaced, so a type conflict or a read failure keeps its status even if the
  // output failed too.
  if (outcome.status == run_status::ok && out.failed()) outcome.status = run_status::write_failed;
  return outcome;
}

std::string conflict_report(const type_conflict& c) {
  // A left side of id, int and a right side of id, string give the second line "id int eltero id
  // string".
  return "Hiba a bemeneti adatokban!\n" + c.left.name + " " + c.left.type + " eltero " +
         c.right.name + " " + c.right.type + "\n";
}

}  // namespace natjoin
