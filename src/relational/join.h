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

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Indexes of right operands built ahead of the join, on a thread of their
// own, while the input is still being read: once the header of another
// selected table is in, the order and plan of the tables selected so far
// are known, and the right operands among the tables already complete can
// be indexed while the rest of the input goes by. The join takes an index
// built for exactly its table and key positions and builds any other
// itself, so a guess that later tables prove wrong costs time, never a
// different result. Each table is indexed ahead at most once, and only
// while few tables are selected, so the work done ahead stays within the
// work of indexing the input once.
class index_ahead {
 public:
  // Tables with fewer rows than min_rows are left to the join.
  explicit index_ahead(std::size_t min_rows = 1 << 16);
  ~index_ahead();
  index_ahead(const index_ahead&) = delete;
  index_ahead& operator=(const index_ahead&) = delete;

  // The selected tables read so far (complete, in input order) and the
  // header (name and descriptors) of the next selected table, whose rows
  // are still to come. Queues the indexes that joining these tables would
  // need of the complete ones. The tables' rows must stay as they are,
  // though the tables may move, until the join has run or *this is gone.
  void expect(const std::vector<table>& read, const table& header);

  // Starts the worker now rather than at the first index asked for: a
  // thread takes milliseconds to start, and a large input's first index is
  // then begun that much sooner.
  void start();

  // Stops the worker, letting an index in progress finish, and drops
  // whatever was built and not taken. Due before the tables read go.
  void stop();

  // How many indexes a join has taken from here.
  std::size_t taken() const;

  struct state;

 private:
  friend void write_chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                               output& out, index_ahead* ahead);
  std::unique_ptr<state> state_;
};

// Writes the rows of the chain's result to out as lines, in order. Stops
// early when out fails. Indexes built ahead are taken from *ahead when
// given. REQUIRES: tables.size() >= 2.
void write_chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                      output& out, index_ahead* ahead = nullptr);

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_JOIN_H_
