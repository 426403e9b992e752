// The depth-first walk of a chain: the rows of table 0 in order, and under
// each the matching rows of table 1 in order, and so on. Enumerating the
// tuples this way gives them in exactly the left fold's left-row-major
// order. A right operand without an index (no matched name, or too large
// for 32-bit row numbers) is scanned row by row. Its memory does not grow
// with the chain's length times a batch size, so it takes the chains the
// batched walk does not: very long ones, and tables past 32-bit row numbers.
#ifndef NATJOIN_RELATIONAL_DEPTH_FIRST_WALK_H_
#define NATJOIN_RELATIONAL_DEPTH_FIRST_WALK_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "relational/chain_setup.h"
#include "relational/key.h"
#include "relational/key_index.h"
#include "util/line_allocator.h"

namespace natjoin {

// The values of the current tuple: for each table, the decoded values of
// the row the tuple holds (as many as the chain reads; missing ones empty).
class tuple_values {
 public:
  explicit tuple_values(const chain_setup& setup)
      : rows_(setup.views), index_(setup.index), values_read_(setup.values_read),
        vals_(setup.n), loaded_(setup.n, kNone), row_bytes_(setup.n, 0) {
    for (std::size_t t = 0; t < setup.n; ++t) vals_[t].resize(values_read_[t]);
  }

  // Makes row r of table t the tuple's; decodes it unless it already is.
  void load(std::size_t t, std::uint64_t r) {
    if (loaded_[t] == r) return;
    loaded_[t] = r;
    const key_index* index = index_[t].get();
    const row_view row = index != nullptr ? index->row(static_cast<std::uint32_t>(r)) : rows_[t][r];
    const std::size_t bytes = decode(row, values_read_[t], vals_[t].data());
    tuple_bytes_ += bytes - row_bytes_[t];
    row_bytes_[t] = bytes;
  }

  std::string_view value(value_ref v) const { return vals_[v.table][v.pos]; }
  // An upper bound of the text bytes of the current tuple's values.
  std::size_t tuple_bytes() const { return tuple_bytes_; }

 private:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  const std::vector<row_list_view>& rows_;
  // The rows an index names by handle are read through it.
  const std::vector<std::unique_ptr<key_index>>& index_;
  const std::vector<std::size_t>& values_read_;
  line_vector<line_vector<std::string_view>> vals_;
  line_vector<std::uint64_t> loaded_;  // which row vals_ holds, per table
  line_vector<std::size_t> row_bytes_;
  std::size_t tuple_bytes_ = 0;  // the sum of row_bytes_ (the values' bytes)
};

class depth_first_walk {
 public:
  explicit depth_first_walk(const chain_setup& setup)
      : setup_(setup), n_(setup.n), values_(setup) {
    keys_.resize(n_);
    cursor_.assign(n_, 0);
    scan_width_.assign(n_, 0);
    scratch_.resize(setup.probe_width);
    for (std::size_t s = 1; s < n_; ++s) {
      const chain_plan::step& st = setup.plan.steps[s - 1];
      keys_[s].resize(st.probe.size());
      if (!st.build.empty()) scan_width_[s] = 1 + *std::max_element(st.build.begin(), st.build.end());
    }
  }

  // Calls emit() for every result tuple, in order; stops when it returns
  // false. emit reads the values through value().
  template <typename Emit>
  void run(Emit&& emit) {
    const row_list& first = *setup_.rows[0];
    for (std::size_t r0 = 0; r0 < first.size(); ++r0) {
      values_.load(0, r0);
      std::size_t s = 1;
      start(s);
      while (s >= 1) {
        std::uint64_t r = cursor_[s];
        if (r == kEnd) {
          --s;
          continue;
        }
        advance(s);
        values_.load(s, r);
        if (s + 1 == n_) {
          if (!emit()) return;
        } else {
          ++s;
          start(s);
        }
      }
    }
  }

  std::string_view value(value_ref v) const { return values_.value(v); }
  std::size_t tuple_bytes() const { return values_.tuple_bytes(); }

 private:
  static constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();

  // Positions the cursor of level s on the first row matching the tuple
  // formed so far.
  void start(std::size_t s) {
    const chain_plan::step& st = setup_.plan.steps[s - 1];
    for (std::size_t i = 0; i < st.probe.size(); ++i) keys_[s][i] = value(st.probe[i]);
    const key_index* index = setup_.index[s].get();
    if (index == nullptr) {
      cursor_[s] = scan_from(s, 0);
    } else {
      std::uint32_t r = index->find(keys_[s].data(), hash_key(keys_[s].data(), keys_[s].size()),
                                    scratch_.data());
      cursor_[s] = r == kNoRow ? kEnd : r;
    }
  }

  void advance(std::size_t s) {
    std::uint64_t r = cursor_[s];
    const key_index* index = setup_.index[s].get();
    if (index == nullptr) {
      cursor_[s] = scan_from(s, r + 1);
    } else {
      std::uint32_t next = index->next(static_cast<std::uint32_t>(r));
      cursor_[s] = next == kNoRow ? kEnd : next;
    }
  }

  std::uint64_t scan_from(std::size_t s, std::uint64_t r) {
    const row_list& rows = *setup_.rows[s];
    const chain_plan::step& st = setup_.plan.steps[s - 1];
    if (st.build.empty()) return r < rows.size() ? r : kEnd;
    scan_scratch_.resize(scan_width_[s]);
    for (; r < rows.size(); ++r) {
      decode(rows[r], scan_width_[s], scan_scratch_.data());
      bool match = true;
      for (std::size_t i = 0; i < st.build.size() && match; ++i) {
        match = scan_scratch_[st.build[i]] == keys_[s][i];
      }
      if (match) return r;
    }
    return kEnd;
  }

  const chain_setup& setup_;
  std::size_t n_;
  tuple_values values_;
  std::vector<std::vector<std::string_view>> keys_;  // probe values per level
  std::vector<std::uint64_t> cursor_;                // next matching row per level
  std::vector<std::size_t> scan_width_;              // values compared when scanning
  std::vector<std::string_view> scan_scratch_;
  std::vector<std::string_view> scratch_;
};

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_DEPTH_FIRST_WALK_H_
