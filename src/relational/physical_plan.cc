/*
 * Picks, for each step of a join chain, which side to index, and puts the choices into words.
 * choose_plan() finds through single_source() whether a step's matched values come from one table,
 * then goes by the caller's setting or by row counts. describe_plan() reads the result back
 * against the same tables: in both plans, the step that joins table s is at index s - 1. No row is
 * read here, only counted.
 */
#include "relational/physical_plan.h"

#include "util/check.h"

namespace natjoin {

// Null means either no matched name or values from several tables; callers tell these apart by
// step.probe.empty().
std::optional<std::uint32_t> single_source(const chain_plan::step& step) {
  if (step.probe.empty()) return std::nullopt;
  const std::uint32_t t = step.probe[0].table;
  for (value_ref v : step.probe) {
    if (v.table != t) return std::nullopt;
  }
  return t;
}

physical_plan choose_plan(const std::vector<const table*>& tables, const chain_plan& plan,
                          unsigned threads, const plan_settings& settings) {
  NJ_CHECK(tables.size() >= 2 && plan.steps.size() + 1 == tables.size());
  physical_plan phys;
  phys.threads = threads;
  phys.units_per_thread = settings.units_per_thread;
  phys.min_unit_work = settings.min_unit_work;
  for (std::size_t s = 1; s < tables.size(); ++s) {
    const chain_plan::step& step = plan.steps[s - 1];
    step_choice c;
    const std::optional<std::uint32_t> source = single_source(step);
    if (step.probe.empty()) {
      c.side = build_side::none;
    } else if (source && settings.side) {
      // Any setting but left becomes right, so a step with matched names is never forced to none.
      c.side = *settings.side == build_side::left ? build_side::left : build_side::right;
    } else if (source && tables[*source]->rows.size() * kLeftBuildRatio <= tables[s]->rows.size()) {
      // An empty source always passes the size test, as 0 times the ratio is 0.
      c.side = build_side::left;
    }
    // Both branches that choose left have tested source, so it holds a value here.
    if (c.side == build_side::left) c.source = *source;
    phys.steps.push_back(c);
  }
  return phys;
}

namespace {

// "1 row", "12,345 rows".
std::string rows_text(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: 12345 gets one at i = 2, while i > 0
    // keeps 123 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out + (n == 1 ? " row" : " rows");
}

}  // namespace

std::vector<std::string> describe_plan(const std::vector<const table*>& tables,
                                       const physical_plan& phys) {
  std::vector<std::string> lines;
  lines.push_back(std::to_string(phys.threads) + (phys.threads == 1 ? " thread" : " threads") +
                  ", table 0's rows in units of equal work, about " +
                  std::to_string(phys.units_per_thread) + " per thread");
  auto quoted = [](const std::string& s) { return "'" + s + "'"; };
  for (std::size_t s = 1; s < tables.size(); ++s) {
    // REQUIRES: phys made for these tables, since the index is not checked.
    const step_choice& c = phys.steps[s - 1];
    std::string line = "step " + std::to_string(s) + ", " + quoted(tables[s]->name) + ": ";
    switch (c.side) {
      case build_side::none:
        line += "no matched name, every row pairs";
        break;
      case build_side::right:
        line += "build on the right: index " + quoted(tables[s]->name) + " (" +
                rows_text(tables[s]->rows.size()) + "), probe each row made so far";
        break;
      case build_side::left:
        line += "build on the left: index " + quoted(tables[c.source]->name) + " (" +
                rows_text(tables[c.source]->rows.size()) + "), look up each row of " +
                quoted(tables[s]->name) + " (" + rows_text(tables[s]->rows.size()) +
                "), drop those that match none, lay out the rest by key";
        break;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace natjoin
