/*
 * Builds and prints the report that explains a join. explain_join() adds to the report what is
 * known once the join has run: each step's matched names and row count, the plan's lines and the
 * timed phases. render_explain() only reads the finished report and turns it into indented text,
 * leaving out parts that are empty or unknown.
 */
#include "driver/explain.h"

#include <cstdio>

#include "driver/diagnostics.h"
#include "driver/platform.h"
#include "driver/quote.h"

namespace natjoin {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

namespace {

// Decimal megabytes with one digit: 1,500,000 bytes give "1.5 MB", and 40,000 give "0.0 MB".
std::string megabytes(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return buf;
}

std::string fixed3(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", seconds);
  return buf;
}

}  // namespace

// Table k joins at steps[k - 1], so n tables give n - 1 steps. Each probe value points at a column
// of some table in the chain, whose name becomes a matched name; a step without probes is left
// with an empty list, which render_explain() calls a Cartesian product.
void explain_join(const chain_view& chain, const chain_plan& plan, const join_report& run,
                  prefix_rows* rows, explain_report* ex) {
  // Read before any counting, so that memory used by the counting walks below is not charged to
  // the join+write phase.
  const std::uint64_t peak = platform::peak_memory_bytes();
  const std::chrono::steady_clock::time_point counting = std::chrono::steady_clock::now();
  const std::size_t n = chain.tables.size();
  for (std::size_t k = 1; k < n; ++k) {
    explain_report::step_entry step;
    for (value_ref v : plan.steps[k - 1].probe) {
      step.matched.push_back(chain.tables[v.table]->descs[v.pos].name);
    }
    // The rows of the first k + 1 tables joined, which is what stands after this step.
    step.rows = rows->rows(k + 1);
    ex->steps.push_back(std::move(step));
  }
  ex->result_rows = rows->rows(n);
  ex->plan = run.plan;
  // A peak of 0 means not measured, and render_explain() then prints none for the phase.
  ex->phases.push_back({"building", run.build_seconds, 0,
                        "the plan's indexes and layouts, " + megabytes(run.build_bytes)});
  ex->phases.push_back({"join+write", run.write_seconds, peak,
                        "the walk that pairs the rows and writes the result"});
  ex->phases.push_back({"counting", seconds_since(counting), platform::peak_memory_bytes(),
                        "this report's walks that count each step's rows"});
}

std::string render_explain(const explain_report& r, const std::string& input_path) {
  std::string out =
      "natjoin: explain: " + printable_path(input_path) + " (" + megabytes(r.input_bytes) + ")\n";
  out += "  selected tables, in input order:\n";
  if (r.tables.empty()) out += "    none\n";
  for (const explain_report::table_entry& t : r.tables) {
    out += "    " + quoted_text(t.name) + "  line " + std::to_string(t.line) + ", " +
           counted(t.rows, "row") + "\n";
  }
  if (!r.order.empty()) {
    out += "  join order:";
    for (std::size_t k = 0; k < r.order.size(); ++k) {
      out += (k > 0 ? ", " : " ") + quoted_text(r.tables[r.order[k]].name);
    }
    out += r.order.size() < 2 ? " (no join)\n" : "\n";
  }
  // r.order holds indexes into r.tables, and its first table belongs to no step, hence k + 1. With
  // order {2, 0, 1}, step 1 is with tables[0] and step 2 with tables[1]. The order must be longer
  // than the list of steps.
  for (std::size_t k = 0; k < r.steps.size(); ++k) {
    const explain_report::step_entry& s = r.steps[k];
    out += "  step " + std::to_string(k + 1) + ": with " +
           quoted_text(r.tables[r.order[k + 1]].name) + " on ";
    if (s.matched.empty()) {
      out += "none: Cartesian product";
    } else {
      for (std::size_t m = 0; m < s.matched.size(); ++m) {
        out += (m > 0 ? ", " : "") + quoted_text(s.matched[m]);
      }
    }
    out += ": " + counted(s.rows, "row") + "\n";
  }
  if (!r.plan.empty()) {
    out += "  plan:\n";
    for (const std::string& line : r.plan) out += "    " + line + "\n";
  }
  // A conflict wins over a known result; with neither, no result line is printed.
  if (r.conflict) {
    out += "  result: none, the run stopped at a type conflict\n";
  } else if (r.result_known) {
    out += "  result: " + counted(r.result_rows, "row") + ", " + counted(r.result_bytes, "byte") +
           "\n";
  }
  out += "  time and memory (wall time; peak memory of the process at the phase's end):\n";
  for (const explain_report::phase& p : r.phases) {
    char name[32];
    // Pads the name to 16 characters so the times line up; the buffer cuts a name after 31.
    std::snprintf(name, sizeof name, "%-16s", p.name.c_str());
    out += "    " + std::string(name) + " " + fixed3(p.seconds);
    if (p.peak_bytes > 0) out += "  peak " + megabytes(p.peak_bytes);
    if (!p.note.empty()) out += "  (" + p.note + ")";
    out += "\n";
  }
  return out;
}

}  // namespace natjoin
