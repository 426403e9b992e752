// Dropping, while a table is still being read, the rows that can match no
// row of the join: a large table that meets a small one then never holds
// more than the rows that can match, and no later pass has to go over the
// rest.
//
// A row of table B can be part of a result row only if, for every table A
// that shares an attribute name with B, its values under those names occur
// together in a row of A. The join holds to this exactly when it matches
// every name that two tables share, which the merge of each step (plan.h)
// does for A and B whenever both have their names strictly ascending,
// whatever the other tables are: what a merge puts before A's (or B's)
// value of a name is below that name, so the other's value meets it. So a
// row of B is dropped only when a table A with strictly ascending names,
// complete before B's header is read and ahead of B in the join order,
// holds no row with B's values under their shared names. Since A is ahead
// of B, every prefix of the join order that holds B holds A too: the rows
// that each step of the join makes, and so every count the warnings and
// --explain give, stay what they were. B's first row is always kept, for
// the warnings that quote it; the rows dropped are counted in
// table::dropped.
//
// The check is the join's filter (row_filter.h, key_sets): one set of
// hashes per source table, over the values B shares with it; a hash
// collision only keeps a row. The reader hands the rows over in batches,
// and a helper thread sifts each batch while the reader stores the next,
// so that the check costs the reading thread next to nothing.
#ifndef NATJOIN_RELATIONAL_READ_SIEVE_H_
#define NATJOIN_RELATIONAL_READ_SIEVE_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "model/table.h"
#include "text/reader.h"

namespace natjoin {

// When the sieve is worth its cost: filling the sets costs a pass over the
// source tables' rows, and sifting a hash and a lookup per row of the table
// read, which only pays when it drops most of them (bench/SHAPES.md).
struct sieve_rule {
  bool enabled = true;
  // Sifting starts once the table holds source_ratio times as many rows as
  // the tables it is checked against (before, the rows are taken as they
  // are); a table that ends sooner is not sifted. 0 starts at once.
  std::size_t source_ratio = 16;
  // The first sift decides: when more than this fraction of its rows
  // passes, the sieve stops and keeps every row. 1 or more never stops.
  double max_kept = 0.25;

  // For tests: every table that can be sifted is, or none.
  static sieve_rule always() { return {true, 0, 1.0}; }
  static sieve_rule never() { return {false, 0, 1.0}; }
};

// The sieve for the table whose header (name and descriptors) is `header`
// and whose rows go to *rows, checked against tables of `read` (the
// selected tables complete before it), or null where no table of `read`
// can vouch for its rows as above, or where the input left (rest_bytes,
// 0 when unknown) is too short for sifting to start. The tables of `read`
// must keep their rows as they are while the sieve is used; the vector
// itself may grow or move.
std::unique_ptr<row_sieve> sieve_for(const std::vector<table>& read, const table& header,
                                     row_list* rows, std::size_t rest_bytes = 0,
                                     const sieve_rule& rule = sieve_rule());

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_READ_SIEVE_H_
