// The schema side of a chain of natural joins: which values each step
// matches and where each value of a result row comes from, worked out once
// from the descriptor lists before any row is looked at.
//
// The chain joins tables[0] with tables[1], that result with tables[2], and
// so on. Each step merges the accumulated descriptors with the right
// table's in ascending name order as they stand (no sorting, no searching):
// equal names are matched and stand once, with the left descriptor; the
// others keep their places in the merge.
#ifndef NATJOIN_RELATIONAL_PLAN_H_
#define NATJOIN_RELATIONAL_PLAN_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "model/table.h"

namespace natjoin {

// The one input error: a matched name declared with two different type
// words, the left and the right declaration, met by the merge of the
// chain's table `step`.
struct type_conflict {
  rec_desc left;
  rec_desc right;
  std::uint32_t step = 0;
};

// Where a value of a chain's result row comes from: value `pos` of the
// current row of table `table` (empty when that row is shorter).
struct value_ref {
  std::uint32_t table;
  std::uint32_t pos;
};

struct chain_plan {
  struct step {
    std::vector<value_ref> probe;      // matched values of the accumulated row
    std::vector<std::uint32_t> build;  // the matching positions in the right table, ascending
  };
  std::vector<rec_desc> descs;    // the final result's descriptors
  std::vector<value_ref> layout;  // the final result row, value by value
  std::vector<step> steps;        // steps[s - 1] joins table s
};

// Runs every schema merge of the chain. Returns the first type conflict the
// left fold would meet, leaving *plan unspecified, or fills *plan. A step
// skips the accumulated names a block of 256 at a time (plan.cc): it costs
// the number of blocks plus a block's length per right name, not a walk of
// the whole accumulated list.
// REQUIRES: tables not empty.
std::optional<type_conflict> plan_chain(const std::vector<const table*>& tables, chain_plan* plan);

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_PLAN_H_
