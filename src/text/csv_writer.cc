#include "text/csv_writer.h"

namespace natjoin {

namespace {

// Writes one record of `width` values, each the next that next() gives, as
// a committed line. REQUIRES: the values take at most `bytes` bytes.
template <typename Next>
void write_record(std::size_t width, std::size_t bytes, char delimiter, output& out, Next&& next) {
  const std::string_view line_end = out.line_end();
  char* const start = out.reserve(csv_field_room(bytes) + 3 * width + line_end.size());
  char* p = start;
  for (std::size_t k = 0; k < width; ++k) {
    if (k > 0) *p++ = delimiter;
    p = put_csv_field(next(), delimiter, p);
  }
  if (width == 1 && p == start) {
    *p++ = '"';
    *p++ = '"';
  }
  out.end_line(p);
}

}  // namespace

void write_csv_header(const std::vector<rec_desc>& descs, char delimiter, output& out) {
  std::size_t bytes = 0;
  for (const rec_desc& d : descs) bytes += d.name.size();
  std::size_t k = 0;
  write_record(descs.size(), bytes, delimiter, out,
               [&]() -> std::string_view { return descs[k++].name; });
}

void write_csv_rows(const table& t, char delimiter, output& out) {
  const std::size_t width = t.descs.size();
  const row_list_view rows = t.rows.view();
  for (std::size_t i = 0; i < rows.size() && !out.failed(); ++i) {
    row_view row = rows[i];
    write_record(width, row.bytes().size(), delimiter, out, [&row] {
      std::string_view value;
      if (!row.next(&value)) value = {};
      return value;
    });
  }
}

}  // namespace natjoin
