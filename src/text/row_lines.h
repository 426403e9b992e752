// The line each row of a table starts on in its input, kept as the rows
// where one row per line does not hold: a row after empty lines, or after
// a record that spans several lines. A file of one record per line keeps
// nothing but its first row's line.
#ifndef NATJOIN_TEXT_ROW_LINES_H_
#define NATJOIN_TEXT_ROW_LINES_H_

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace natjoin {

class row_lines {
 public:
  // (row, line) pairs, ascending by row: from each row on, one row per
  // line, until the next pair. Before the first, row 0 is on line `first`.
  using jumps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

  row_lines() = default;
  row_lines(std::uint64_t first, jumps at) : first_(first), jumps_(std::move(at)) {}

  std::uint64_t line(std::uint64_t row) const {
    const auto after =
        std::upper_bound(jumps_.begin(), jumps_.end(), row,
                         [](std::uint64_t r, const std::pair<std::uint64_t, std::uint64_t>& j) {
                           return r < j.first;
                         });
    if (after == jumps_.begin()) return first_ + row;
    const auto& j = *(after - 1);
    return j.second + (row - j.first);
  }

 private:
  std::uint64_t first_ = 1;
  jumps jumps_;
};

}  // namespace natjoin

#endif  // NATJOIN_TEXT_ROW_LINES_H_
