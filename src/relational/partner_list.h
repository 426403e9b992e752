// The join of two tables whose left one has a key of one value, a whole
// number, on one row only, as one list: the right table's rows by the left
// row they match (their partner), each left row's partners side by side
// in right-row order. Walking the left rows in order, and each one's
// partners, then gives the join in its order, left-row-major, without a
// probe.
//
// Where the left keys are distinct whole numbers spread over at most twice
// as many numbers as there are rows, as a table's own numbering most
// often is, an array by number finds each one's row: each right row then
// finds its partner from its key's short code (key.h), with no hash and
// no index, and the rows are counted and placed by partner. An index of
// the right table instead takes an insert per right row, a listing of its
// keys' rows, and a probe per left row; on a large right table whose keys
// repeat (zipf in bench/shapes.py) that was most of the join's work
// (bench/SHAPES.md).
//
// Lifecycle: build() over two row lists, which must stay as they are while
// the list lives; then read from any number of threads at once.
#ifndef NATJOIN_RELATIONAL_PARTNER_LIST_H_
#define NATJOIN_RELATIONAL_PARTNER_LIST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/table.h"
#include "relational/plan.h"
#include "util/check.h"
#include "util/pod_buffer.h"

namespace natjoin {

class partner_list {
 public:
  // Whether a join of `left_rows` rows with `right_rows` rows is worth
  // trying a partner list: the right table is large, and at least twice
  // the left one. A smaller right table is cheaper indexed whole, or in
  // memory, since the list takes memory for each left row too.
  static bool worth(std::size_t left_rows, std::size_t right_rows);

  // The right rows by partner, the key being the left rows' value at
  // left_pos and the right rows' at right_pos, on two threads when asked
  // and one can start; null, having cost a pass over the left rows, where
  // the left keys are not distinct whole numbers within the spread above.
  // right_width is the values every right row should hold. Throws
  // std::bad_alloc when memory runs out.
  // REQUIRES: both tables below 2^32 - 1 rows; right_pos < right_width.
  static std::unique_ptr<partner_list> build(row_list_view left, std::uint32_t left_pos,
                                             row_list_view right, std::uint32_t right_pos,
                                             std::size_t right_width, bool two_threads);

  // Whether a chain is a join of two tables on a key of one value whose
  // sizes are worth() trying a partner list, each fitting 32-bit row
  // numbers. REQUIRES: plan made by plan_chain(tables).
  static bool suits(const std::vector<const table*>& tables, const chain_plan& plan);
  // build() for such a chain, on two threads where worth_two_threads()
  // says so. REQUIRES: suits(tables, plan).
  static std::unique_ptr<partner_list> build_for(const std::vector<const table*>& tables,
                                                 const chain_plan& plan);

  // Left row d's partners are the entries [begin(d), end(d)).
  // REQUIRES: d below the left table's rows.
  std::uint32_t begin(std::size_t d) const {
    NJ_CHECK(d < lefts_);
    return d == 0 ? 0 : ends_[d - 1];
  }
  std::uint32_t end(std::size_t d) const {
    NJ_CHECK(d < lefts_);
    return ends_[d];
  }
  std::size_t size() const { return entries_.size(); }
  // A right row: its byte position where positional(), else its number.
  // REQUIRES: j < size().
  std::uint32_t entry(std::size_t j) const {
    NJ_CHECK(j < entries_.size());
    return entries_[j];
  }
  // Whether entries are byte positions: every right row holds all its
  // values, so a row read from its first byte ends where it should.
  bool positional() const { return positional_; }

 private:
  partner_list() = default;

  pod_buffer<std::uint32_t> counts_;   // the build's counts, holding ends_
  const std::uint32_t* ends_ = nullptr;  // per left row, where its partners end
  std::size_t lefts_ = 0;
  pod_buffer<std::uint32_t> entries_;    // the right rows, by partner
  bool positional_ = false;
};

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_PARTNER_LIST_H_
