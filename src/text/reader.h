// The table block reader: reads one block of the input, copies the lines it
// consumes to the output (the echo) and builds a table from them.
//
// A block is any number of empty lines, a header line such as
// `R(a int,b char(10))`, then row lines of comma-separated values up to the
// first empty line (consumed, not echoed) or the end of the input. Each call
// echoes one empty line first, then every line it reads up to and including
// the header, then every row line as read; an input made of blocks separated
// by single empty lines is thus copied line for line.
//
// Header and row lines are split by fixed rules and never fail; no scan reads
// beyond the end of its line, whatever the line holds.
#ifndef NATJOIN_TEXT_READER_H_
#define NATJOIN_TEXT_READER_H_

#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "model/table.h"
#include "text/line_reader.h"
#include "text/output.h"

namespace natjoin {

// Parses a header line into t->name and t->descs (t's rows are untouched).
// Everything after the last ')' goes, and that ')' too; a non-empty line
// without any ')' is parsed as it stands. The name is the text before the
// first '('. Descriptors follow, separated by ',': optional spaces, a name up
// to the next space, spaces, a type word up to the next ',' or space (and
// possibly empty). A name that runs to the end of the line takes the rest of
// the line, with an empty type, and ends the list.
// Returns false when no row lines follow: the header's last ')' is its first
// character.
bool parse_header(std::string_view line, table* t);

// Calls f(value) for each value of a row line. A value that begins with '\''
// runs to the next '\'' and keeps both quotes, and the one character after
// it (the separator, whatever it is) is skipped; a quote that is never
// closed runs to the end of the line. Any other value runs to the next ','.
// A trailing ',' adds no value; an empty line has no values.
template <typename F>
void for_each_value(std::string_view line, F&& f) {
  const char* p = line.data();
  const char* end = p + line.size();
  while (p < end) {
    if (*p == '\'') {
      const void* close = std::memchr(p + 1, '\'', static_cast<std::size_t>(end - p - 1));
      if (close == nullptr) {
        f(std::string_view(p, static_cast<std::size_t>(end - p)));
        return;
      }
      const char* after = static_cast<const char*>(close) + 1;
      f(std::string_view(p, static_cast<std::size_t>(after - p)));
      if (end - after <= 1) return;
      p = after + 1;
    } else {
      const void* comma = std::memchr(p, ',', static_cast<std::size_t>(end - p));
      if (comma == nullptr) {
        f(std::string_view(p, static_cast<std::size_t>(end - p)));
        return;
      }
      const char* stop = static_cast<const char*>(comma);
      f(std::string_view(p, static_cast<std::size_t>(stop - p)));
      p = stop + 1;
    }
  }
}

// Appends the values of a row line to rows as a new row.
void split_row(std::string_view line, row_list* rows);

// Decides, from a table's header (its name and descriptors, read before any
// row), whether its rows are kept.
using keep_filter = std::function<bool(const table& header)>;

// Reads one block from in into *t (replacing it), echoing to out. Returns
// false, having written nothing, when the input holds no further block.
// When keep is given and says no for the table's header, the rows are echoed
// but not stored, and *kept is false.
bool read_block(line_reader& in, output& out, table* t,
                const keep_filter& keep = nullptr, bool* kept = nullptr);

// Reads one block and returns its table, or nothing at the end of the input.
std::optional<table> read_table(line_reader& in, output& out);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_READER_H_
