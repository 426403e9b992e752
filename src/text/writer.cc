#include "text/writer.h"

namespace natjoin {

std::string header_line(const table& t) {
  std::string line = t.name;
  line += '(';
  for (std::size_t i = 0; i < t.descs.size(); ++i) {
    if (i > 0) line += ',';
    line += t.descs[i].name;
    line += ' ';
    line += t.descs[i].type;
  }
  line += ')';
  return line;
}

void write_row(row_view row, output& out) {
  // The encoded row is never shorter than the text it prints: each value's
  // length prefix takes at least the byte of the ',' or line end after it.
  std::string_view encoded = row.bytes();
  char* start = out.reserve(encoded.size() + out.line_end().size());
  char* p = start;
  std::string_view value;
  bool first = true;
  while (row.next(&value)) {
    if (!first) *p++ = ',';
    first = false;
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
    p += value.size();
  }
  out.end_line(p);
}

void write_table(const table& t, output& out) {
  out.write_line(header_line(t));
  for (std::size_t i = 0; i < t.rows.size(); ++i) write_row(t.rows[i], out);
}

}  // namespace natjoin
