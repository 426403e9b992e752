// The natural join.
//
// join_table(left, right) merges the two descriptor lists in ascending name
// order as they stand (no sorting, no searching): equal names are matched and
// stand once, with the left descriptor; the others keep their places in the
// merge. A pair of rows is combined when the values at every matched pair of
// positions are equal. The rows of the result come left-row-major: all rows
// from the first left row, then from the second, each group in right-row
// order; duplicates are kept. With no matched name the result is the
// Cartesian product. A value read past the end of a short row reads as
// empty, both when matching and in the result row; values past the
// descriptor count are ignored.
//
// The one input error: a matched name declared with two different type
// words. The merge meets it before any row is looked at, and the join then
// returns the first such pair in merge order instead of a table.
//
// Which positions a pair of rows must agree on depends only on the two
// descriptor lists, so the merge is worked out once per join; the right
// operand is indexed by its values at the matched positions (XXH3 hashes in
// an open-addressing table of row chains) and every left row probes it.
// A chain of joins runs as one pipeline over the original tables, writing
// each result row as soon as it is formed: memory holds the tables and their
// indexes, never the result.
#ifndef NATJOIN_RELATIONAL_JOIN_H_
#define NATJOIN_RELATIONAL_JOIN_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "model/table.h"
#include "text/output.h"

namespace natjoin {

struct type_conflict {
  rec_desc left;
  rec_desc right;
};

struct join_result {
  table result;                          // empty when conflict is set
  std::optional<type_conflict> conflict;
};

join_result join_table(const table& left, const table& right);

// The left fold of join_table over list, in list order: the first table
// alone (a copy, under its own name) when there is one, the empty table
// when there is none.
join_result join_all(const std::vector<table>& list);

// Where a value of a chain's result row comes from: value `pos` of the
// current row of table `table` (empty when that row is shorter).
struct value_ref {
  std::uint32_t table;
  std::uint32_t pos;
};

// The schema side of joining tables[0] with tables[1], the result with
// tables[2], and so on.
struct chain_plan {
  struct step {
    std::vector<value_ref> probe;      // matched values of the accumulated row
    std::vector<std::uint32_t> build;  // the matching positions in the right table
  };
  std::vector<rec_desc> descs;     // the final result's descriptors
  std::vector<value_ref> layout;   // the final result row, value by value
  std::vector<step> steps;         // steps[s - 1] joins table s
};

// Runs every schema merge of the chain. Returns the first type conflict the
// left fold would meet, or fills *plan. REQUIRES: tables not empty.
std::optional<type_conflict> plan_chain(const std::vector<const table*>& tables,
                                        chain_plan* plan);

// The chain's result rows, for two or more tables (a single table is its own
// result and needs no walk). Appends them to *rows, in order.
// REQUIRES: tables.size() >= 2.
void chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                row_list* rows);

// Writes the rows of the chain's result to out as lines, in order. Stops
// early when out fails. REQUIRES: tables.size() >= 2.
void write_chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                      output& out);

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_JOIN_H_
