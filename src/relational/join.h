// The natural join as in-memory values: the interface of the join for the
// tests, the fuzz targets and the micro-benchmarks, which check every plan
// of the engine against a plain reference. The tool itself streams the
// result to its output instead (result_writer.h); both run the same plan
// and executor (chain_run.h), and give the same rows.
//
// join_table(left, right) merges the two descriptor lists in ascending name
// order as they stand (see plan.h): equal names are matched and stand
// once, with the left descriptor; the others keep their places in the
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
#ifndef NATJOIN_RELATIONAL_JOIN_H_
#define NATJOIN_RELATIONAL_JOIN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/table.h"
#include "relational/plan.h"
#include "relational/result_writer.h"

namespace natjoin {

struct join_result {
  table result;  // empty when conflict is set
  std::optional<type_conflict> conflict;
};

join_result join_table(const table& left, const table& right, const join_options& options = {});

// The left fold of join_table over list, in list order: the first table
// alone (a copy, under its own name) when there is one, the empty table
// when there is none.
join_result join_all(const std::vector<table>& list, const join_options& options = {});

// What counting a chain's result rows found.
struct chain_count {
  std::uint64_t rows = 0;
  double build_seconds = 0;  // the plan's indexes and layouts
  double walk_seconds = 0;   // the walk that pairs the rows
};

// Counts the chain's result rows with the plan and executor the tool
// writes them with, but forms no row; with first_row, the first result
// row's values are kept there (in plan.layout order; left empty when there
// is no row).
// REQUIRES: tables.size() >= 2, plan made by plan_chain(tables).
chain_count count_chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                             std::vector<std::string>* first_row = nullptr,
                             const join_options& options = {});

// The rows of every prefix of the chain, by one walk of it: out[k - 1]
// holds the rows of the join of its first k tables. (A table without rows
// leaves nothing to walk, so none is allowed.)
// REQUIRES: tables.size() >= 2, plan made by plan_chain(tables), every
// table has a row.
std::vector<std::uint64_t> count_prefix_rows(const std::vector<const table*>& tables,
                                             const chain_plan& plan,
                                             const join_options& options = {});

// The chain's result rows, appended to *rows in order: the rows the left
// fold would give, formed by one pass over the original tables.
// REQUIRES: tables.size() >= 2, plan made by plan_chain(tables).
void chain_rows(const std::vector<const table*>& tables, const chain_plan& plan, row_list* rows,
                const join_options& options = {});

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_JOIN_H_
