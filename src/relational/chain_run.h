// The executor of a chain's physical plan (physical_plan.h): it builds what
// each step needs, cuts table 0's rows into units of about equal work, and
// walks a unit's result tuples in the result's order.
//
// The result's order is left-row-major over the whole chain: by table 0's
// row, then table 1's, and so on. A unit is a stretch of table 0's rows, or
// one row of table 0 with a stretch of its matches in table 1, so the units
// in order give the result in order, and any worker may walk any unit.
//
// Lifecycle: the run refers to the tables and the plans, which must outlive
// it; it owns the indexes and layouts. A walker belongs to one thread.
#ifndef NATJOIN_RELATIONAL_CHAIN_RUN_H_
#define NATJOIN_RELATIONAL_CHAIN_RUN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "relational/key_index.h"
#include "relational/physical_plan.h"
#include "relational/plan.h"
#include "relational/sort_by_key.h"
#include "util/check.h"
#include "util/pod_buffer.h"
#include "util/thread_pool.h"

namespace natjoin {

class chain_run {
 public:

  // Table 0's rows [row_begin, row_end); when `sliced`, the one row
  // row_begin with only its table-1 matches [first_from, first_to), by
  // their place among that row's matches.
  struct unit {
    std::uint32_t row_begin = 0, row_end = 0;
    bool sliced = false;
    std::uint32_t first_from = 0, first_to = 0;
  };

  // Builds every step's index or layout and the units, on the pool.
  // REQUIRES: tables.size() >= 2, plan made by plan_chain(tables), phys by
  // choose_plan() for them; every table has fewer than 2^32 - 1 rows
  // (else std::bad_alloc is thrown: row numbers are 32 bits).
  chain_run(const std::vector<const table*>& tables, const chain_plan& plan,
            const physical_plan& phys, thread_pool& pool);
  chain_run(const chain_run&) = delete;
  chain_run& operator=(const chain_run&) = delete;
  ~chain_run();

  const std::vector<unit>& units() const { return units_; }
  const chain_plan& plan() const { return plan_; }
  std::size_t memory_bytes() const;

  class walker;

 private:
  friend class walker;
  // The rows of a step's table that one source row matches: `count`
  // rows, which are `at` itself when count is 1, else ids[at, at + count)
  // of the step. A key of one row, the usual case, then costs no read of
  // the ids.
  struct stretch {
    std::uint32_t at = 0, count = 0;
  };
  struct step_data {
    build_side side = build_side::right;
    // Whether every matched value comes from one table, the source: each
    // source row's matches are then found once, before the walk.
    bool single = false;
    std::uint32_t source = 0;
    std::unique_ptr<key_index> index;  // right, not single: of table s
    sorted_by_key layout;              // left: table s's rows by source group
    pod_buffer<std::uint32_t> members; // right and single: the index's, kept
    const std::uint32_t* ids = nullptr;
    pod_buffer<stretch> stretches;     // single: per source row
  };
  struct level {
    const std::uint32_t* ids = nullptr;  // null: the rows are [k, end) themselves
    std::uint32_t k = 0, end = 0;
  };
  // Sets l to the rows of stretch r of step d.
  static void set_level(const step_data& d, stretch r, level* l) {
    l->k = r.count == 1 ? r.at : 0;
    l->end = r.count == 1 ? r.at + 1 : r.count;
    l->ids = r.count == 1 ? nullptr : d.ids + r.at;
  }

  // How many rows of table 1 table 0's row i matches.
  std::uint32_t first_count(std::uint32_t i) const;
  void make_units(thread_pool& pool);

  const std::vector<const table*>& tables_;
  const chain_plan& plan_;
  const physical_plan& phys_;
  std::vector<row_list_view> rows_;
  std::vector<step_data> steps_;             // steps_[s - 1] for table s
  std::vector<std::size_t> values_read_;     // per table: its leading values the walk reads
  std::vector<std::size_t> value_base_;      // per table: where they lie in a walker's values
  std::size_t values_ = 0;
  std::size_t probe_width_ = 0;
  std::vector<unit> units_;
};

// Walks units: for each result tuple in order, emit() is called with the
// tuple's values readable through value(); emit returns false to stop.
class chain_run::walker {
 public:
  explicit walker(const chain_run& run);

  // False when emit stopped the walk.
  template <typename Emit>
  bool run(const unit& u, Emit&& emit);

  std::string_view value(value_ref v) const { return values_[run_.value_base_[v.table] + v.pos]; }

 private:
  static constexpr std::uint32_t kRowsAhead = 6;
  void enter(std::size_t t, std::uint32_t row) {
    rows_[t] = row;
    decode(run_.rows_[t][row], run_.values_read_[t], values_.data() + run_.value_base_[t]);
  }
  // Sets level s (s >= 2) to the right rows of the tuple made so far.
  void open(std::size_t s);
  // Sets level 1 to the rows table 0's row i matches.
  void open_first(std::uint32_t i);
  // Asks for the memory that table 0's row i + kAhead * k reads first,
  // for each k, one level of the chain of loads further each time.
  void prefetch_first(std::uint32_t i, std::uint32_t end) const;

  const chain_run& run_;
  std::vector<std::uint32_t> rows_;
  std::vector<std::string_view> values_;
  std::vector<std::string_view> key_, scratch_;
  std::vector<level> levels_;
};

template <typename Emit>
bool chain_run::walker::run(const unit& u, Emit&& emit) {
  const std::size_t n = run_.tables_.size();
  for (std::uint32_t i = u.row_begin; i < u.row_end; ++i) {
    prefetch_first(i, u.row_end);
    level& first = levels_[1];
    open_first(i);
    if (u.sliced) {
      first.k = u.first_from;
      first.end = u.first_to;
    }
    if (first.k >= first.end) continue;
    enter(0, i);
    std::size_t s = 1;
    for (;;) {
      level& l = levels_[s];
      if (l.k == l.end) {
        if (--s == 0) break;
        continue;
      }
      std::uint32_t row = l.k;
      if (l.ids != nullptr) {
        // A key's rows lie anywhere in their table: their offsets and then
        // their bytes are asked for a few rows ahead.
        const row_list_view& rows = run_.rows_[s];
        if (l.k + 2 * kRowsAhead < l.end) rows.prefetch_offset(l.ids[l.k + 2 * kRowsAhead]);
        if (l.k + kRowsAhead < l.end) rows.prefetch_row(l.ids[l.k + kRowsAhead]);
        row = l.ids[l.k];
      }
      ++l.k;
      enter(s, row);
      if (s + 1 == n) {
        if (!emit()) return false;
      } else {
        open(++s);
      }
    }
  }
  return true;
}

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_CHAIN_RUN_H_
