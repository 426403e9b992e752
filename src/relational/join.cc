#include "relational/join.h"

#include <chrono>
#include <memory>
#include <vector>

#include "relational/chain_setup.h"
#include "relational/partner_list.h"
#include "relational/partner_walk.h"
#include "relational/walk.h"
#include "util/check.h"

namespace natjoin {

void chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                row_list* rows, const filter_rule& rule) {
  NJ_CHECK(tables.size() >= 2 && plan.steps.size() + 1 == tables.size());
  run_chain(tables, plan, nullptr, rule, [&](const auto& walk) {
    rows->begin_row();
    for (value_ref v : plan.layout) rows->add_value(walk.value(v));
    return true;
  });
}

chain_count count_chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                             std::vector<std::string>* first_row) {
  NJ_CHECK(tables.size() >= 2 && plan.steps.size() + 1 == tables.size());
  using clock = std::chrono::steady_clock;
  chain_count count;
  auto emit = [&](const auto& walk) {
    if (count.rows++ == 0 && first_row != nullptr) {
      for (value_ref v : plan.layout) first_row->emplace_back(walk.value(v));
    }
    return true;
  };
  auto seconds = [](clock::time_point from, clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  // The row writer's work (row_writing.h), with the list or the setup
  // timed on its own.
  const clock::time_point start = clock::now();
  if (partner_list::suits(tables, plan)) {
    if (const std::unique_ptr<partner_list> list = partner_list::build_for(tables, plan)) {
      const clock::time_point listed = clock::now();
      partner_walk walk(*list, tables, plan);
      walk.run(0, tables[0]->rows.size(), [&] { return emit(walk); });
      count.index_seconds = seconds(start, listed);
      count.walk_seconds = seconds(listed, clock::now());
      return count;
    }
  }
  chain_setup setup(tables, plan, nullptr);
  const clock::time_point indexed = clock::now();
  walk_chain(setup, emit);
  count.index_seconds = seconds(start, indexed);
  count.walk_seconds = seconds(indexed, clock::now());
  return count;
}

join_result join_table(const table& left, const table& right) {
  std::vector<const table*> tables{&left, &right};
  chain_plan plan;
  join_result out;
  out.conflict = plan_chain(tables, &plan);
  if (out.conflict) return out;
  out.result.name = "result";
  out.result.descs = std::move(plan.descs);
  chain_rows(tables, plan, &out.result.rows);
  return out;
}

join_result join_all(const std::vector<table>& list) {
  join_result out;
  if (list.empty()) return out;
  out.result = list[0];
  for (std::size_t s = 1; s < list.size(); ++s) {
    join_result step = join_table(out.result, list[s]);
    if (step.conflict) return step;
    out.result = std::move(step.result);
  }
  return out;
}

}  // namespace natjoin
