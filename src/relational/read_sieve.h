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
// --explain give, stay what they were.
//
// A table A that comes after B in the input vouches for B too when it has
// been read ahead (from an input that can be read at offsets, see
// driver/early_tables.h) and is ahead of B in the join order, or when B is
// first in the join order of the whole selection and A second: every
// prefix of two tables or more then holds both, and of B alone only
// whether it has rows is asked, which its first row answers. B's first
// row is always kept, for that and for the warnings that quote it; the
// rows dropped are counted in table::dropped.
//
// The check is the join's filter (row_filter.h, key_sets): one set of
// hashes per source table, over the values B shares with it; a hash
// collision only keeps a row. The reader hands the rows over in batches,
// and a helper thread sifts each batch while the reader reads the next, so
// that the check costs the reading thread next to nothing. Runs of plain
// lines (text/plain_lines.h), nearly every line of most tables, come as
// text: the helper takes each line's key from its text and splits and
// stores only the lines it keeps, and tallies the widths of all of them
// for the reader's notes. A table of which few rows can match then costs
// the reading thread little more than its echo, and the helper a third less
// than checking stored rows (BM_SieveLines beside BM_SieveStoredRows in
// bench/filter_bench.cc).
#ifndef NATJOIN_RELATIONAL_READ_SIEVE_H_
#define NATJOIN_RELATIONAL_READ_SIEVE_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "model/table.h"
#include "relational/row_filter.h"
#include "text/reader.h"
#include "util/check.h"

namespace natjoin {

// Whether the names are strictly ascending, as both a sieved table's and
// each of its sources' must be.
bool strictly_ascending(const std::vector<rec_desc>& descs);

// Calls f(i, j) for each name that a[i] and b[j] share, in ascending order
// of the names. REQUIRES: both strictly ascending.
template <typename F>
void for_each_shared_name(const std::vector<rec_desc>& a, const std::vector<rec_desc>& b, F f) {
  NJ_CHECK(strictly_ascending(a) && strictly_ascending(b));
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].name < b[j].name) {
      ++i;
    } else if (b[j].name < a[i].name) {
      ++j;
    } else {
      f(i++, j++);
    }
  }
}

// The sieve for the table whose header (name and descriptors) is `header`
// and whose rows go to *rows, checked against tables of `read` (the
// selected tables complete before it) and of `later` (tables read ahead
// that the caller has found may vouch for it as above: only their names
// are looked at here), or null where none can vouch for its rows, or where the input left (rest_bytes,
// 0 when unknown) is too short for sifting to start. `rule` is the join
// filter's rule (row_filter.h), read the way the sieve needs it. The
// tables of `read`
// must keep their rows as they are while the sieve is used; the vector
// itself may grow or move.
std::unique_ptr<row_sieve> sieve_for(const std::vector<table>& read, const table& header,
                                     row_list* rows, std::size_t rest_bytes = 0,
                                     const filter_rule& rule = filter_rule(),
                                     const std::vector<const table*>& later = {});

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_READ_SIEVE_H_
