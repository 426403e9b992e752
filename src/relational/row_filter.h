// Keeping only the rows of a right operand that can match, before its index
// is built: a row whose key meets no equal key on the probing side adds
// nothing to the result, yet indexing it costs as much as indexing a row
// that does. When a small table meets a large one, almost every row of the
// large one is such a row, and its index (slots, links, rows regrouped by
// key) is most of the join's time and memory.
//
// The probing side of step s is made of rows of the tables before s, and
// each value of the step's key comes from one of them (plan.h: step.probe).
// The values are grouped by the table they come from, and for each group a
// set holds the 64-bit hashes of the values that group takes from each row
// of its table. A right row is kept when, for every group, the hash of its
// values at the group's positions is in the group's set. A tuple that
// reaches step s takes all its values of a group from one row of that
// group's table, so a row that can match passes every set: the filter is
// conservative, and a hash collision only keeps a row that then finds no
// match. When all values come from one table (every pair join, and most
// chains), the one set holds whole keys; otherwise the groups check parts
// of the key separately, which lets through rows whose parts match
// different tuples, never loses one.
//
// The kept rows are copied, in their order, into a list of their own, so
// the walks give the right rows in input order as before.
#ifndef NATJOIN_RELATIONAL_ROW_FILTER_H_
#define NATJOIN_RELATIONAL_ROW_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "relational/plan.h"
#include "text/width_tally.h"
#include "util/pod_buffer.h"

namespace natjoin {

// When the filter is worth its cost. It costs a pass over the probing
// side's rows (to fill the sets) and one over the right operand's (a hash
// and a set lookup each, about what hashing the rows for an index costs);
// it saves indexing, linking and regrouping the rows it drops. So it is
// tried only where the probing side is much smaller than the right operand,
// and kept only where a sample of the right rows shows that it drops most
// of them (bench/SHAPES.md).
//
// The read sieve (relational/read_sieve.h), the same filter run while a
// table is read, follows the same rule where the table's size is not yet
// known: it starts sifting once the table holds source_ratio times the
// probing side's rows, and its first 1,024 rows sifted (or the first
// batch of more) are its sample.
struct filter_rule {
  bool enabled = true;
  // Tried only when the probing side's rows (over all groups) are at most
  // 1/source_ratio of the right operand's rows; 0 tries it always.
  std::size_t source_ratio = 16;
  // Kept only when at most this fraction of the sampled right rows passes;
  // 1 or more keeps it always, without a sample.
  double max_kept = 0.25;
  // Right rows sampled, spread evenly over the table (not by the sieve).
  std::size_t sample_rows = 1024;

  // For tests: every step (every table that can be sifted) filtered, or
  // none.
  static filter_rule always() { return {true, 0, 1.0, 0}; }
  static filter_rule never() { return {false, 0, 1.0, 0}; }
};

// The rows of `right` that can match at step `st`, in their order, or null
// when `rule` finds the filter not worth it. sources[t] holds every row of
// table t that a tuple reaching this step may hold (the table's rows, or
// only its rows that can match, in any order); only the tables the step's
// probe values come from are read. Runs on two threads where
// worth_two_threads(right.size()) (index_build.h).
// REQUIRES: st.probe not empty, st.build.size() == st.probe.size(), every
// st.probe[i].table < sources.size().
std::unique_ptr<row_list> matchable_rows(const std::vector<row_list_view>& sources,
                                         const chain_plan::step& st, row_list_view right,
                                         const filter_rule& rule);

// The filter's sets, filled once from the sources: matchable_rows checks a
// whole table with them, the read sieve (relational/read_sieve.h) rows
// that come in batches. The sources and st are read as
// matchable_rows reads them, the sources only while the sets are filled.
// REQUIRES: as for matchable_rows.
class key_sets {
 public:
  key_sets(const std::vector<row_list_view>& sources, const chain_plan::step& st);
  ~key_sets();
  key_sets(const key_sets&) = delete;
  key_sets& operator=(const key_sets&) = delete;

  // Appends to *kept the numbers, less base, of the rows in [lo, hi) that
  // pass every set, ascending. REQUIRES: base <= lo <= hi <= rows.size(),
  // hi - base < 2^32.
  void keep(row_list_view rows, std::size_t lo, std::size_t hi, std::size_t base,
            pod_buffer<std::uint32_t>* kept) const;
  // keep() for plain lines as read (text/plain_lines.h): `lines` holds
  // whole lines, each ending in '\n', whose values are their bytes between
  // commas, the first line numbered first_line. Appends to *kept where
  // each line that passes every set starts in `lines`, ascending; a value
  // a line lacks reads as empty, as in a short row. With a tally, tells it
  // of the lines holding other than `expected` values.
  // REQUIRES: lines.size() < 2^32 - 1.
  void keep_lines(std::string_view lines, std::uint64_t first_line, std::size_t expected,
                  width_tally* tally, pod_buffer<std::uint32_t>* kept) const;
  // How many of n rows spread evenly over rows pass every set.
  // REQUIRES: n <= rows.size().
  std::size_t passing(row_list_view rows, std::size_t n) const;

  struct group;

 private:
  std::vector<group> groups_;
  std::vector<std::uint32_t> build_;
};

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_ROW_FILTER_H_
