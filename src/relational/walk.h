// Running a chain's walk: builds the chain's setup (its indexes) and calls
// emit(walk) for every result tuple in order, with the walk that suits the
// chain: the batched walk for chains of up to kMaxBatchedChain tables that
// fit 32-bit row numbers, else the depth-first walk. emit reads the tuple's
// values through walk.value(v) and returns false to stop.
// REQUIRES: tables.size() >= 2, plan made by plan_chain(tables).
#ifndef NATJOIN_RELATIONAL_WALK_H_
#define NATJOIN_RELATIONAL_WALK_H_

#include <vector>

#include "relational/batched_walk.h"
#include "relational/chain_setup.h"
#include "relational/depth_first_walk.h"

namespace natjoin {

// The walk alone, over a setup already built.
template <typename Emit>
void walk_chain(const chain_setup& setup, Emit&& emit) {
  if (setup.n <= kMaxBatchedChain && chain_setup::fits_row_numbers(setup.tables)) {
    batched_walk walk(setup);
    walk.run(0, setup.tables[0]->rows.size(), [&] { return emit(walk); });
  } else {
    depth_first_walk walk(setup);
    walk.run([&] { return emit(walk); });
  }
}

template <typename Emit>
void run_chain(const std::vector<const table*>& tables, const chain_plan& plan,
               index_ahead* ahead, const filter_rule& rule, Emit&& emit) {
  chain_setup setup(tables, plan, ahead, rule);
  walk_chain(setup, emit);
}

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_WALK_H_
