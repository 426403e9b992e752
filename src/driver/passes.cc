#include "driver/passes.h"

#include <optional>
#include <utility>

#include "driver/query.h"
#include "relational/order.h"
#include "relational/result_writer.h"
#include "text/reader.h"
#include "text/writer.h"
#include "util/cores.h"

namespace natjoin {

std::vector<table> input_pass(line_reader& in, output& out, index_ahead* ahead) {
  std::string_view line;
  std::string joinstr;
  if (in.next(&line)) joinstr.assign(line);
  out.write_line(joinstr);
  in.next(&line);  // line 2 is read and dropped

  joinstr_index query(std::move(joinstr));
  std::vector<table> selected;
  // Input from this size on may hold tables large enough to be indexed
  // ahead: the worker that indexes them is started at the first selected
  // table.
  constexpr std::size_t kEarlyWorkerBytes = 1 << 20;
  keep_filter selects = [&](const table& header) {
    if (!query.named(header.name)) return false;
    if (ahead != nullptr) {
      if (selected.empty() && in.remaining_hint() >= kEarlyWorkerBytes) ahead->start();
      ahead->expect(selected, header, in.remaining_hint());
    }
    return true;
  };
  table t;
  bool kept = false;
  while (!out.failed() && read_block(in, out, &t, selects, &kept)) {
    if (kept) selected.push_back(std::move(t));
    t = table();
  }
  return selected;
}

namespace {

// Stops the indexes being built ahead when it goes: declared after the
// tables they read, it goes before them.
struct stop_ahead {
  index_ahead* ahead;
  ~stop_ahead() {
    if (ahead != nullptr) ahead->stop();
  }
};

}  // namespace

run_outcome join_pass(std::vector<table> selected, output& out, index_ahead* ahead) {
  stop_ahead stop_before_the_tables_go{ahead};
  run_outcome outcome;
  sort_tables(selected);
  if (selected.size() < 2) {
    out.write_line({});
    write_table(selected.empty() ? table() : selected[0], out);
    return outcome;
  }
  std::vector<const table*> chain;
  for (const table& t : selected) chain.push_back(&t);
  chain_plan plan;
  // Every schema merge runs before any row is paired: a conflict anywhere in
  // the chain stops the run before the result section starts.
  if (std::optional<type_conflict> c = plan_chain(chain, &plan)) {
    outcome.status = run_status::type_conflict;
    outcome.conflict = std::move(*c);
    return outcome;
  }
  out.write_line({});
  table head;
  head.name = "result";
  head.descs = std::move(plan.descs);
  out.write_line(header_line(head));
  write_chain_rows(chain, plan, out, ahead);
  return outcome;
}

run_outcome process(line_reader& in, output& out) {
  // Indexing ahead needs a core of its own beside the reading one.
  std::optional<index_ahead> ahead;
  if (has_two_cores()) ahead.emplace();
  return process(in, out, ahead ? &*ahead : nullptr);
}

run_outcome process(line_reader& in, output& out, index_ahead* ahead) {
  std::vector<table> selected;
  stop_ahead stop_before_the_tables_go{ahead};
  selected = input_pass(in, out, ahead);
  run_outcome outcome;
  if (in.failed()) {
    outcome.status = run_status::read_failed;
  } else if (!out.failed()) {
    outcome = join_pass(std::move(selected), out, ahead);
  }
  if (outcome.status == run_status::ok && out.failed()) outcome.status = run_status::write_failed;
  return outcome;
}

std::string conflict_report(const type_conflict& c) {
  return "Hiba a bemeneti adatokban!\n" + c.left.name + " " + c.left.type + " eltero " +
         c.right.name + " " + c.right.type + "\n";
}

}  // namespace natjoin
