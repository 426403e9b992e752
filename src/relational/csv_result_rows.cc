#include "relational/csv_result_rows.h"

#include <cstring>
#include <string_view>

#include "relational/row_writing.h"
#include "text/csv_writer.h"
#include "util/check.h"
#include "util/short_bytes.h"

namespace natjoin {

namespace {

using row_writing::row_room;

// The same for a CSV record: fields quoted when they must be, and a record
// of one empty field written as "".
template <typename Walk>
std::size_t csv_row_room(const Walk& walk, const chain_plan& plan, std::string_view line_end) {
  return csv_field_room(walk.tuple_bytes()) + 3 * plan.layout.size() + line_end.size();
}

// Inlined like render_row: as a call, it took a third more time than the
// text rows on cross (perf, 9 million rows of two values).
template <bool Plain, typename Walk>
[[gnu::always_inline]] inline char* render_csv_row(const Walk& walk, const chain_plan& plan, char delimiter,
                     std::string_view line_end, char* p) {
  [[maybe_unused]] char* const start = p;
  bool first = true;
  for (value_ref v : plan.layout) {
    if (!first) *p++ = delimiter;
    first = false;
    const std::string_view value = walk.value(v);
    if constexpr (Plain) {
      copy_bytes(value, p);
      p += value.size();
    } else {
      p = put_csv_field(value, delimiter, p);
    }
  }
  if (p == start && plan.layout.size() == 1) {
    *p++ = '"';
    *p++ = '"';
  }
  std::memcpy(p, line_end.data(), line_end.size());
  p += line_end.size();
  NJ_CHECK(static_cast<std::size_t>(p - start) <=
           (Plain ? row_room(walk, plan, line_end) + 2 : csv_row_room(walk, plan, line_end)));
  return p;
}

template <bool Plain>
struct csv_rows {
  char delimiter;
  template <typename Walk>
  std::size_t room(const Walk& walk, const chain_plan& plan, std::string_view line_end) const {
    // Plain values are copied as they are; a lone empty one takes 2 bytes.
    if constexpr (Plain) return row_room(walk, plan, line_end) + 2;
    return csv_row_room(walk, plan, line_end);
  }
  template <typename Walk>
  char* render(const Walk& walk, const chain_plan& plan, std::string_view line_end,
               char* p) const {
    return render_csv_row<Plain>(walk, plan, delimiter, line_end, p);
  }
};

}  // namespace

void write_csv_chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                          output& out, index_ahead* ahead, char delimiter, bool plain_values,
                          const filter_rule& rule) {
  if (plain_values) {
    row_writing::write_rows(tables, plan, out, ahead, rule, csv_rows<true>{delimiter});
  } else {
    row_writing::write_rows(tables, plan, out, ahead, rule, csv_rows<false>{delimiter});
  }
}

}  // namespace natjoin
