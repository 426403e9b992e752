// The physical side of a chain of joins: every choice of how the chain is
// computed, made once, here, as a value that the executor (chain_run.h)
// carries out and --explain prints. The join order and the result's row
// order are fixed by the format; what this decides is free, and depends on
// the tables' sizes only, never on which table comes first in the input.
//
// Each step joins the rows made so far (the probe side: one tuple at a
// time, in the result's order) with the rows of the right table, in one of
// three ways:
//   right  the right table is indexed on its matched values (key_index.h)
//          and each tuple looks its key up there;
//   left   every matched value comes from one earlier table, the source,
//          which is the smaller: the source is indexed, each right row
//          looks its key up in it once, and the right rows that match are
//          laid out by the source's groups (sort_by_key.h). A tuple then
//          finds its right rows by its source row's group, with no hash.
//          Right rows that match no source row are dropped there: this is
//          the engine's one filter of rows that cannot match.
//   none   no matched name: every right row pairs with every tuple.
// In both right and left, a key's rows lie side by side in right-row order,
// as the result's order needs.
#ifndef NATJOIN_RELATIONAL_PHYSICAL_PLAN_H_
#define NATJOIN_RELATIONAL_PHYSICAL_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/table.h"
#include "relational/plan.h"

namespace natjoin {

enum class build_side : std::uint8_t { right, left, none };

struct step_choice {
  build_side side = build_side::right;
  std::uint32_t source = 0;  // for left: the table every matched value comes from
};

struct physical_plan {
  std::vector<step_choice> steps;  // steps[s - 1] joins table s
  unsigned threads = 1;            // workers of the pool that runs it
  // The walk cuts table 0's rows into about threads * units_per_thread
  // units of equal work (its rows and their first step's matches), each
  // of at least min_unit_work, unless the whole join has less, and of
  // about at most unit_bytes of result rows as estimated from the tables'
  // average row sizes: a unit's rows then fit in the buffer a worker fills
  // while it waits for its turn to write (row_writing.h), so every worker
  // formats rows all the time and only the copy into the output waits.
  std::size_t units_per_thread = 16;
  std::size_t min_unit_work = 4096;
  std::size_t unit_bytes = 128 << 10;
};

// What the tests and fuzz targets (and nothing else) force: a side for
// every step where the step allows it, and finer units.
struct plan_settings {
  std::optional<build_side> side;
  std::size_t units_per_thread = 16;
  std::size_t min_unit_work = 4096;
};

// The left side is chosen where the source has at most this fraction of
// the right table's rows: the smaller table is the one indexed, as the
// build side of a hash join is. At equal sizes the right side costs less:
// it lays out no rows.
constexpr std::size_t kLeftBuildRatio = 2;

// REQUIRES: tables.size() >= 2, plan made by plan_chain(tables).
physical_plan choose_plan(const std::vector<const table*>& tables, const chain_plan& plan,
                          unsigned threads, const plan_settings& settings = {});

// The table a step's matched values all come from, if one.
std::optional<std::uint32_t> single_source(const chain_plan::step& step);

// The plan in words, one line per choice, for --explain; tables are named
// by their names.
std::vector<std::string> describe_plan(const std::vector<const table*>& tables,
                                       const physical_plan& phys);

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_PHYSICAL_PLAN_H_
