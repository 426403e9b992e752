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
#include <optional>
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

  // In order; none when a table has no rows.
  const std::vector<unit>& units() const { return units_; }
  const chain_plan& plan() const { return plan_; }
  std::size_t memory_bytes() const;

  // For the checks on what a step left unmatched (near_miss.h), between the
  // build and the run's end: of step s (joining table s), the table every
  // matched value comes from, when the step looked every row of it up
  // before the walk (right or left side, one source, not narrowed by an
  // earlier layout); then the rows of table s that row i of that table
  // matches, ascending.
  std::optional<std::uint32_t> matched_source(std::size_t s) const {
    const step_data& d = steps_[s - 1];
    if (d.side == build_side::none || !d.single || d.kept_only ||
        d.stretches.size() != rows_[d.source].size())
      return std::nullopt;
    return d.source;
  }
  // A match of more than one row lies in one array of the step: its place
  // there, match.begin - match_ids(s), tells one key's rows from another's.
  // Null when no row matches more than one.
  const std::uint32_t* match_ids(std::size_t s) const { return steps_[s - 1].ids; }
  row_span matches_of(std::size_t s, std::uint32_t i) const {
    const step_data& d = steps_[s - 1];
    const stretch& r = d.stretches[i];
    if (r.count == 1) return {&r.at, &r.at + 1};
    return {d.ids + r.at, d.ids + r.at + r.count};
  }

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
    std::unique_ptr<key_index> index;   // right, not single: of table s
    sorted_by_key layout;               // left: table s's rows by source group
    pod_buffer<std::uint32_t> members;  // right and single: the index's, kept
    const std::uint32_t* ids = nullptr;
    pod_buffer<stretch> stretches;  // single: per source row
    // Right and single: only the source's rows an earlier layout kept have
    // their stretch.
    bool kept_only = false;
  };
  // A stretch of a step's rows: ids[k, end), or the rows [k, end)
  // themselves when ids is null.
  struct level {
    const std::uint32_t* ids = nullptr;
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
  std::vector<step_data> steps_;          // steps_[s - 1] for table s
  std::vector<std::size_t> values_read_;  // per table: its leading values the walk reads
  std::vector<std::size_t> value_base_;   // per table: where they lie in a walker's values
  std::size_t values_ = 0;
  std::size_t probe_width_ = 0;
  std::vector<unit> units_;
};

// Walks units: for each result tuple in order, emit() is called with the
// tuple's values readable through value(); emit returns false to stop.
//
// The walk goes a batch at a time: level s holds up to kBatch tuples of
// the first s + 1 tables, each naming its row of table s and its parent
// tuple on level s - 1, in the result's order. A level is filled from its
// parents' matches, asking for the memory of matches and rows some tuples
// ahead, and then the next level is filled from it; the last level's
// tuples are emitted. Memory waits then overlap across a batch instead of
// adding up row by row, at every step of the chain.
class chain_run::walker {
 public:
  explicit walker(const chain_run& run);

  // False when emit stopped the walk.
  template <typename Emit>
  bool run(const unit& u, Emit&& emit);

  std::string_view value(value_ref v) const { return values_[run_.value_base_[v.table] + v.pos]; }

  // From now on, adds to per_table[s] the tuples of the chain's first
  // s + 1 tables that the walk makes, for s >= 1: a walk of every unit
  // counts the rows of each prefix of the chain. REQUIRES: per_table has
  // a place for each table.
  void count_levels(std::uint64_t* per_table) { level_rows_ = per_table; }

 private:
  static constexpr std::size_t kBatch = 256;
  static constexpr std::size_t kAhead = 8;

  // source: the row of table carried_[s] in each tuple, when the level
  // carries one.
  struct batch {
    std::vector<std::uint32_t> row, parent, source;
    std::size_t size() const { return row.size(); }
    void clear() {
      row.clear();
      parent.clear();
      source.clear();
    }
  };
  static constexpr std::uint32_t kNoTable = UINT32_MAX;
  // Where level s's filling from its parents stands: the parent, and the
  // place in its matches.
  struct cursor {
    std::size_t parent = 0;
    std::uint32_t k = 0;
  };
  // Level s's place in its filling: the cursor, the parent's matches being
  // taken, whether they are open, and the matches that stand for every
  // parent's (level 1 of a sliced unit).
  struct frame {
    cursor at;
    level l{};
    bool open = false;
    const level* first = nullptr;
  };

  // The row of table t in tuple i of level s. REQUIRES: t <= s.
  std::uint32_t row_of(std::size_t s, std::size_t i, std::size_t t) const {
    if (carried_[s] == t) return batches_[s].source[i];
    while (s > t) i = batches_[s--].parent[i];
    return batches_[s].row[i];
  }
  // Decodes the values of tuple i of level s, table by table, where its
  // row differs from the one decoded last.
  void enter_tuple(std::size_t s, std::size_t i);
  // The matches in table s of tuple p of level s - 1, as a level.
  level matches(std::size_t s, std::size_t p);
  // Asks for the memory matches(s, p) reads.
  void prefetch_matches(std::size_t s, std::size_t p) const;
  // Fills level 1 from level 0's tuples, a batch at a time, and from each
  // batch the levels below it in turn, the way down kept in frames_ rather
  // than on the stack (a chain may have 100,000 tables); `first` stands
  // for every level-0 tuple's matches when given. False when emit stopped.
  template <typename Emit>
  bool fill(const level* first, Emit& emit);

  const chain_run& run_;
  std::vector<batch> batches_;  // per level
  std::vector<frame> frames_;   // per level
  // Per level s: the table whose row its tuples carry, the source of the
  // step that joins table s + 1 when that lies above level s, or
  // kNoTable. A star's or a long chain's steps that all match table 0
  // then find its row without climbing the levels between.
  std::vector<std::uint32_t> carried_;
  std::uint64_t* level_rows_ = nullptr;
  std::vector<std::uint32_t> decoded_;  // per table: the row in values_
  std::vector<std::string_view> values_;
  std::vector<std::string_view> key_, scratch_;
};

template <typename Emit>
bool chain_run::walker::fill(const level* first, Emit& emit) {
  const std::size_t n = run_.tables_.size();
  std::size_t s = 1;
  frames_[1] = frame{{}, {}, false, first};
  for (;;) {
    frame& f = frames_[s];
    batch& parents = batches_[s - 1];
    if (f.at.parent == parents.size()) {
      // Level s has used up its parents: the level above goes on with its
      // next batch.
      if (s == 1) return true;
      --s;
      continue;
    }
    batch& out = batches_[s];
    const row_list_view& rows = run_.rows_[s];
    out.clear();
    while (out.size() < kBatch && f.at.parent < parents.size()) {
      if (!f.open) {
        if (f.at.parent + kAhead < parents.size()) prefetch_matches(s, f.at.parent + kAhead);
        f.l = f.first != nullptr ? *f.first : matches(s, f.at.parent);
        f.open = true;
      }
      const std::size_t room = kBatch - out.size();
      const std::uint32_t take =
          static_cast<std::uint32_t>(std::min<std::size_t>(room, f.l.end - f.l.k));
      for (std::uint32_t j = 0; j < take; ++j) {
        const std::uint32_t row = f.l.ids != nullptr ? f.l.ids[f.l.k + j] : f.l.k + j;
        out.row.push_back(row);
        out.parent.push_back(static_cast<std::uint32_t>(f.at.parent));
      }
      if (carried_[s] != kNoTable) {
        const std::uint32_t source = row_of(s - 1, f.at.parent, carried_[s]);
        out.source.insert(out.source.end(), take, source);
      }
      f.l.k += take;
      if (f.l.k == f.l.end) {
        ++f.at.parent;
        f.open = false;
      }
    }
    const std::size_t m = out.size();
    if (level_rows_ != nullptr) level_rows_[s] += m;
    if (s + 1 == n) {
      // The last level's rows are read in order, one tuple after another:
      // their offsets are asked for 2 * kAhead tuples ahead, their bytes
      // kAhead ahead, so that each arrives as its tuple comes.
      for (std::size_t j = 0; j < std::min(m, 2 * kAhead); ++j) rows.prefetch_offset(out.row[j]);
      for (std::size_t j = 0; j < std::min(m, kAhead); ++j) rows.prefetch_row(out.row[j]);
      for (std::size_t j = 0; j < m; ++j) {
        if (j + 2 * kAhead < m) rows.prefetch_offset(out.row[j + 2 * kAhead]);
        if (j + kAhead < m) {
          rows.prefetch_row(out.row[j + kAhead]);
          // And the rows of the earlier levels that tuple decodes, where
          // they differ from its predecessor's.
          for (std::size_t t = s, i = j + kAhead; t > 1;) {
            const std::size_t p = batches_[t].parent[i];
            if (i > 0 && batches_[t].parent[i - 1] == p) break;
            --t;
            run_.rows_[t].prefetch_row(batches_[t].row[p]);
            i = p;
          }
        }
        enter_tuple(s, j);
        if (!emit()) return false;
      }
      continue;
    }
    // An earlier level's rows are read throughout the walk of the levels
    // after it: their offsets, then their bytes, all asked for now.
    for (std::size_t j = 0; j < std::min(m, kAhead); ++j) rows.prefetch_offset(out.row[j]);
    for (std::size_t j = 0; j < m; ++j) {
      if (j + kAhead < m) rows.prefetch_offset(out.row[j + kAhead]);
      rows.prefetch_row(out.row[j]);
    }
    frames_[++s] = frame{};
  }
}

template <typename Emit>
bool chain_run::walker::run(const unit& u, Emit&& emit) {
  std::fill(decoded_.begin(), decoded_.end(), UINT32_MAX);
  batch& top = batches_[0];
  if (u.sliced) {
    top.clear();
    top.row.push_back(u.row_begin);
    top.parent.push_back(0);
    // Only the matches [first_from, first_to) of the row.
    level first = matches(1, 0);
    first.end = first.k + u.first_to;
    first.k += u.first_from;
    return fill(&first, emit);
  }
  for (std::uint32_t i = u.row_begin; i < u.row_end;) {
    top.clear();
    const std::uint32_t end =
        static_cast<std::uint32_t>(std::min<std::size_t>(u.row_end, i + kBatch));
    for (; i < end; ++i) {
      top.row.push_back(i);
      top.parent.push_back(0);
    }
    if (!fill(nullptr, emit)) return false;
  }
  return true;
}

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_CHAIN_RUN_H_
