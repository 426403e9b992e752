/*
 * Writes each result tuple of a chain as one CSV record, by giving row_writing::write_rows a
 * formatter that bounds a record's size in room() and writes it in render(). Whether values are
 * copied as they are or go through put_csv_field is a template parameter, chosen once per run.
 */
#include "relational/csv_result_rows.h"

#include <cstring>
#include <string_view>

#include "relational/row_writing.h"
#include "text/csv_writer.h"
#include "util/check.h"
#include "util/short_bytes.h"

namespace natjoin {

namespace {

template <bool Plain>
struct csv_rows {
  char delimiter;
  // Must cover the longest record render() can write, since render() checks no bounds itself.
  std::size_t room(const chain_run::walker& walk, const chain_plan& plan,
                   std::string_view line_end) const {
    const std::size_t bytes = row_writing::tuple_bytes(walk, plan);
    // Plain values are copied as they are; a lone empty one takes 2 bytes.
    if constexpr (Plain) return bytes + plan.layout.size() + line_end.size() + 2;
    return csv_field_room(bytes) + 3 * plan.layout.size() + line_end.size();
  }
  char* render(const chain_run::walker& walk, const chain_plan& plan, std::string_view line_end,
               char* p) const {
    char* const start = p;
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
    // With two columns the delimiter has already moved p, so a record of two empty fields gets no
    // quotes here.
    if (p == start && plan.layout.size() == 1) {
      *p++ = '"';
      *p++ = '"';
    }
    std::memcpy(p, line_end.data(), line_end.size());
    return p + line_end.size();
  }
};

}  // namespace

void write_csv_rows(const chain_run& run, thread_pool& pool, output& out, char delimiter,
                    bool plain_values) {
  // A delimiter or quote inside a value would go out unescaped on this branch.
  if (plain_values) {
    row_writing::write_rows(run, pool, out, csv_rows<true>{delimiter});
  } else {
    row_writing::write_rows(run, pool, out, csv_rows<false>{delimiter});
  }
}

}  // namespace natjoin
