/*
 * Turns a chain's tuples into output lines: write_chain_rows() sends CSV to its own writer and
 * text to the shared walk, which asks text_rows for room before rendering each tuple into it.
 */
#include "relational/result_writer.h"

#include <cstring>
#include <string_view>

#include "relational/csv_result_rows.h"
#include "relational/row_writing.h"
#include "util/check.h"
#include "util/short_bytes.h"

namespace natjoin {

namespace {

using row_writing::row_room;

// Writes the current tuple's result row at p, with its line end; returns the
// end. REQUIRES: room for row_room(walk) bytes at p.
template <typename Walk>
char* render_row(const Walk& walk, const chain_plan& plan, std::string_view line_end, char* p) {
  [[maybe_unused]] char* const start = p;
  bool first = true;
  for (value_ref v : plan.layout) {
    // The comma goes before every value but the first, so an empty layout gives just the line end.
    if (!first) *p++ = ',';
    first = false;
    const std::string_view value = walk.value(v);
    copy_bytes(value, p);
    p += value.size();
  }
  std::memcpy(p, line_end.data(), line_end.size());
  p += line_end.size();
  // The bound allows a comma per value, one more than is written: three values of 10 bytes in all
  // and a one-byte line end take 13 bytes, within 10 + 3 + 1 = 14.
  NJ_CHECK(static_cast<std::size_t>(p - start) <= row_room(walk, plan, line_end));
  return p;
}

// The text format, as row_writing::write_rows() takes a format.
struct text_rows {
  template <typename Walk>
  std::size_t room(const Walk& walk, const chain_plan& plan, std::string_view line_end) const {
    return row_room(walk, plan, line_end);
  }
  template <typename Walk>
  char* render(const Walk& walk, const chain_plan& plan, std::string_view line_end,
               char* p) const {
    // Keeps no state, since two workers may render through the same object at once.
    return render_row(walk, plan, line_end, p);
  }
};

}  // namespace

void write_chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                      output& out, index_ahead* ahead, row_format format,
                      const filter_rule& rule) {
  // Each step adds one table to the first: three tables need two steps.
  NJ_CHECK(tables.size() >= 2 && plan.steps.size() + 1 == tables.size());
  if (format.csv) {
    write_csv_chain_rows(tables, plan, out, ahead, format.delimiter, format.plain_values, rule);
  } else {
    row_writing::write_rows(tables, plan, out, ahead, rule, text_rows{});
  }
}

}  // namespace natjoin
