// The walk of a join of two tables through its partner list
// (partner_list.h): each left row in order, with each of its partners in
// right-row order, which is the order of the other walks. It offers the
// batched walk's run(), value() and tuple_bytes(), so that the row writers
// take either, and several walks may run over one list at once, each over
// its own range of left rows.
#ifndef NATJOIN_RELATIONAL_PARTNER_WALK_H_
#define NATJOIN_RELATIONAL_PARTNER_WALK_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "relational/chain_setup.h"
#include "relational/key.h"
#include "relational/partner_list.h"
#include "relational/plan.h"
#include "util/check.h"
#include "util/line_allocator.h"

namespace natjoin {

class partner_walk {
 public:
  // A tuple reads the first `left_values` values of a left row and the
  // first `right_values` of a right row. The list and the rows must
  // outlive the walk.
  partner_walk(const partner_list& list, row_list_view left, row_list_view right,
               std::size_t left_values, std::size_t right_values)
      : list_(list), left_(left), right_(right), left_values_(left_values),
        right_values_(right_values), current_(left_values + right_values) {}
  // The walk of a chain of two tables, the values a tuple reads being
  // those its plan reads (chain_setup::values_read_of()).
  // REQUIRES: list made for the chain (partner_list::build_for()).
  partner_walk(const partner_list& list, const std::vector<const table*>& tables,
               const chain_plan& plan)
      : partner_walk(list, tables[0]->rows.view(), tables[1]->rows.view(),
                     chain_setup::values_read_of(plan, 2)) {}

  // Calls emit() for every result tuple of left rows [first, end), in
  // order; stops when it returns false. emit reads the tuple through
  // value() and tuple_bytes(). REQUIRES: first <= end <= the left rows.
  template <typename Emit>
  void run(std::size_t first, std::size_t end, Emit&& emit) {
    NJ_CHECK(first <= end && end <= left_.size());
    if (list_.positional()) {
      run_as<true>(first, end, emit);
    } else {
      run_as<false>(first, end, emit);
    }
  }

  // REQUIRES: v names one of the values a tuple reads.
  std::string_view value(value_ref v) const {
    NJ_CHECK(v.table <= 1 && v.pos < (v.table == 0 ? left_values_ : right_values_));
    return current_[v.table == 0 ? v.pos : left_values_ + v.pos];
  }
  std::size_t tuple_bytes() const { return bytes_; }

 private:
  partner_walk(const partner_list& list, row_list_view left, row_list_view right,
               const std::vector<std::size_t>& values_read)
      : partner_walk(list, left, right, values_read[0], values_read[1]) {}

  // A left row's partners lie anywhere in the right table, so each is
  // asked for kAhead entries before it is read, and its last byte with
  // it: a short row crosses into a second line often enough to matter
  // (bench/SHAPES.md).
  static constexpr std::size_t kAhead = 24;

  template <bool kByPosition, typename Emit>
  void run_as(std::size_t first, std::size_t end, Emit& emit) {
    if (first == end) return;
    const std::size_t last = list_.end(end - 1);
    // The entries below these have been asked for: a row's bytes kAhead
    // entries ahead, and where rows are numbered, its offset twice as far.
    std::size_t offsets_asked = list_.begin(first);
    std::size_t rows_asked = offsets_asked;
    auto ask_up_to = [&](std::size_t j) {
      if constexpr (!kByPosition) {
        for (; offsets_asked < last && offsets_asked <= j + 2 * kAhead; ++offsets_asked) {
          right_.prefetch_offset(list_.entry(offsets_asked));
        }
      }
      for (; rows_asked < last && rows_asked <= j + kAhead; ++rows_asked) {
        const std::uint32_t e = list_.entry(rows_asked);
        right_.prefetch_whole_from(kByPosition ? std::uint64_t{e} : right_.offset(e));
      }
    };
    std::string_view* const values = current_.data();
    for (std::size_t d = first; d < end; ++d) {
      const std::uint32_t b = list_.begin(d), e = list_.end(d);
      if (b == e) continue;
      const std::size_t left_bytes = decode(left_[d], left_values_, values);
      for (std::uint32_t j = b; j < e; ++j) {
        ask_up_to(j);
        bytes_ = left_bytes + decode(named_row(right_, kByPosition, list_.entry(j)), right_values_,
                                     values + left_values_);
        if (!emit()) return;
      }
    }
  }

  const partner_list& list_;
  const row_list_view left_;
  const row_list_view right_;
  const std::size_t left_values_;
  const std::size_t right_values_;
  line_vector<std::string_view> current_;
  std::size_t bytes_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_PARTNER_WALK_H_
