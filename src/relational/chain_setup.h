// What the walks of one chain share, read-only once built: the tables, the
// plan, how many values of each table a tuple reads, and the index of every
// right operand that has matched names and fits 32-bit row numbers. Building
// it builds those indexes: taken from an index_ahead where one was built
// ahead, else built here (on two threads where worth it) over the right
// operand's rows that can match (row_filter.h), where the filter pays.
//
// Lifecycle: the setup refers to the tables and the plan, which must
// outlive it; where ahead is given, the setup closes it, and the caller
// stops it only after the setup is gone.
#ifndef NATJOIN_RELATIONAL_CHAIN_SETUP_H_
#define NATJOIN_RELATIONAL_CHAIN_SETUP_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "model/table.h"
#include "relational/index_ahead.h"
#include "relational/index_build.h"
#include "relational/key_index.h"
#include "relational/plan.h"
#include "relational/row_filter.h"

namespace natjoin {

struct chain_setup {
  // An index started ahead is taken as it is, over all its table's rows;
  // the others are built over the rows that can match, where `rule` finds
  // the filter worth it. Steps are filtered in chain order, each from the
  // rows its earlier tables kept.
  // REQUIRES: tables.size() >= 2, plan made by plan_chain(tables).
  chain_setup(const std::vector<const table*>& tables, const chain_plan& plan,
              index_ahead* ahead, const filter_rule& rule = filter_rule());

  // Whether every table's rows can be named by 32-bit row numbers, as the
  // batched walk names them.
  static bool fits_row_numbers(const std::vector<const table*>& tables);
  // values_read (below) of a chain of n tables with this plan.
  static std::vector<std::size_t> values_read_of(const chain_plan& plan, std::size_t n);

  const std::vector<const table*>& tables;
  const chain_plan& plan;
  std::size_t n;
  // The values of each table's rows that the walks read: the leading ones,
  // up to the last that the result or a probe reads.
  std::vector<std::size_t> values_read;
  // Per table, its index; null for table 0 and for right operands scanned
  // row by row (no matched name, or too large for 32-bit row numbers).
  std::vector<std::unique_ptr<key_index>> index;
  // The rows the walks read, per table: the table's own, or only those that
  // can match (in their order), or either regrouped by key, in which case
  // row numbers count in that order.
  std::vector<const row_list*> rows;
  std::vector<std::unique_ptr<row_list>> kept;
  std::vector<std::unique_ptr<row_list>> grouped;
  // The same rows as views, which read them without going through the list.
  std::vector<row_list_view> views;
  // The scratch space a probe of any of the indexes takes, in values.
  std::size_t probe_width = 0;

 private:
  void adopt(std::size_t s, built_index b);
};

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_CHAIN_SETUP_H_
