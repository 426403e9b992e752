/*
 * Joins a chain of in-memory tables, or only counts the rows such a join would give. The chain
 * functions share one course: choose a physical plan for the pool's size, build a chain_run from
 * it, then let the pool walk the run's units, with a new walker for each unit. Workers share the
 * const run and write to slots chosen by unit or worker number, so the code here takes no lock and
 * combines the slots once the pool is done. join_table makes the chain plan itself and stops at a
 * type conflict; join_all repeats it from left to right, storing every intermediate result.
 */
#include "relational/join.h"

#include <chrono>
#include <utility>

#include "relational/chain_run.h"
#include "relational/physical_plan.h"
#include "util/check.h"

namespace natjoin {

namespace {

thread_pool& pool_of(const join_options& options) {
  return options.pool != nullptr ? *options.pool : thread_pool::shared();
}

}  // namespace

void chain_rows(const std::vector<const table*>& tables, const chain_plan& plan, row_list* rows,
                const join_options& options) {
  NJ_CHECK(tables.size() >= 2 && plan.steps.size() + 1 == tables.size());
  thread_pool& pool = pool_of(options);
  const physical_plan phys = choose_plan(tables, plan, pool.size(), options.settings);
  const chain_run run(tables, plan, phys, pool);
  // Each unit into a list of its own, appended in unit order.
  std::vector<row_list> parts(run.units().size());
  pool.run(parts.size(), [&](std::size_t u, unsigned) {
    chain_run::walker walk(run);
    walk.run(run.units()[u], [&] {
      parts[u].begin_row();
      for (value_ref v : plan.layout) parts[u].add_value(walk.value(v));
      return true;
    });
  });
  // Appending by unit number keeps the row order independent of which worker finished first. What
  // *rows already held stays in front.
  for (const row_list& part : parts) rows->append(part.view());
}

chain_count count_chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                             std::vector<std::string>* first_row, const join_options& options) {
  NJ_CHECK(tables.size() >= 2 && plan.steps.size() + 1 == tables.size());
  using clock = std::chrono::steady_clock;
  auto seconds = [](clock::time_point from, clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  thread_pool& pool = pool_of(options);
  const clock::time_point start = clock::now();
  const physical_plan phys = choose_plan(tables, plan, pool.size(), options.settings);
  const chain_run run(tables, plan, phys, pool);
  const clock::time_point built = clock::now();
  std::vector<std::uint64_t> counts(run.units().size(), 0);
  pool.run(counts.size(), [&](std::size_t u, unsigned) {
    chain_run::walker walk(run);
    // Counted in a local, so that workers write to the shared vector once per unit rather than
    // once per row.
    std::uint64_t c = 0;
    walk.run(run.units()[u], [&] {
      ++c;
      return true;
    });
    counts[u] = c;
  });
  chain_count count;
  for (std::size_t u = 0; u < counts.size(); ++u) {
    // A total still at 0 means that no earlier unit had a row, so this unit holds the first one
    // and is walked again up to it. With counts 0, 3, 2 only unit 1 is walked again, and the total
    // ends at 5.
    if (counts[u] != 0 && count.rows == 0 && first_row != nullptr) {
      chain_run::walker walk(run);
      walk.run(run.units()[u], [&] {
        for (value_ref v : plan.layout) first_row->emplace_back(walk.value(v));
        // False ends the walk after one row; a second would add its values to the same list.
        return false;
      });
    }
    count.rows += counts[u];
  }
  count.build_seconds = seconds(start, built);
  // Includes the second, short walk for first_row.
  count.walk_seconds = seconds(built, clock::now());
  return count;
}

std::vector<std::uint64_t> count_prefix_rows(const std::vector<const table*>& tables,
                                             const chain_plan& plan, const join_options& options) {
  NJ_CHECK(tables.size() >= 2 && plan.steps.size() + 1 == tables.size());
  thread_pool& pool = pool_of(options);
  const physical_plan phys = choose_plan(tables, plan, pool.size(), options.settings);
  const chain_run run(tables, plan, phys, pool);
  // Each worker counts into a row of its own: a unit's walk adds the
  // tuples it makes on every level.
  const std::size_t n = tables.size();
  // One block of n counters per worker: with 3 tables, worker 2 adds to counters 6 to 8.
  std::vector<std::uint64_t> by_worker(std::size_t{pool.size()} * n, 0);
  pool.run(run.units().size(), [&](std::size_t u, unsigned worker) {
    chain_run::walker walk(run);
    walk.count_levels(by_worker.data() + std::size_t{worker} * n);
    walk.run(run.units()[u], [] { return true; });
  });
  std::vector<std::uint64_t> rows(n, 0);
  // The first prefix is the first table itself, so its count is taken directly and the sums below
  // start at level 1.
  rows[0] = tables[0]->rows.size();
  for (std::size_t w = 0; w < pool.size(); ++w) {
    for (std::size_t k = 1; k < n; ++k) rows[k] += by_worker[w * n + k];
  }
  return rows;
}

join_result join_table(const table& left, const table& right, const join_options& options) {
  std::vector<const table*> tables{&left, &right};
  chain_plan plan;
  join_result out;
  out.conflict = plan_chain(tables, &plan);
  if (out.conflict) return out;
  out.result.name = "result";
  out.result.descs = std::move(plan.descs);
  chain_rows(tables, plan, &out.result.rows, options);
  return out;
}

join_result join_all(const std::vector<table>& list, const join_options& options) {
  join_result out;
  if (list.empty()) return out;
  out.result = list[0];
  for (std::size_t s = 1; s < list.size(); ++s) {
    join_result step = join_table(out.result, list[s], options);
    // A conflict drops the rows joined so far: step carries the conflict and an empty table.
    if (step.conflict) return step;
    out.result = std::move(step.result);
  }
  return out;
}

}  // namespace natjoin
