// Rows read with another number of values than their header names: how many
// have fewer and how many more, and of the first of each (the one read
// first) the line it starts on and its number of values. Kept where rows
// are read apart from the read_notes that the warnings come from: the CSV
// reader, and the row splitter's runs of lines (text/row_splitter.h).
#ifndef NATJOIN_TEXT_WIDTH_TALLY_H_
#define NATJOIN_TEXT_WIDTH_TALLY_H_

#include <cstddef>
#include <cstdint>

#include "util/check.h"

namespace natjoin {

struct width_tally {
  std::uint64_t narrow = 0, wide = 0;
  std::uint64_t first_narrow_line = 0, first_wide_line = 0;
  std::size_t first_narrow_values = 0, first_wide_values = 0;

  // `count` rows, the first on `line` with `values` values, where the
  // header names `expected`. Rows are told in the order they are read.
  // REQUIRES: values != expected.
  void note(std::uint64_t line, std::size_t values, std::size_t expected, std::uint64_t count) {
    NJ_CHECK(values != expected);
    const bool fewer = values < expected;
    std::uint64_t& n = fewer ? narrow : wide;
    if (n == 0) {
      (fewer ? first_narrow_line : first_wide_line) = line;
      (fewer ? first_narrow_values : first_wide_values) = values;
    }
    n += count;
  }

  // Adds what `later` counted of rows read after these, its line numbers
  // `offset` further on.
  void add(const width_tally& later, std::uint64_t offset) {
    if (later.narrow > 0) {
      if (narrow == 0) {
        first_narrow_line = later.first_narrow_line + offset;
        first_narrow_values = later.first_narrow_values;
      }
      narrow += later.narrow;
    }
    if (later.wide > 0) {
      if (wide == 0) {
        first_wide_line = later.first_wide_line + offset;
        first_wide_values = later.first_wide_values;
      }
      wide += later.wide;
    }
  }
};

}  // namespace natjoin

#endif  // NATJOIN_TEXT_WIDTH_TALLY_H_
