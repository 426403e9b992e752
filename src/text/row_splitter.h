// Splitting row lines into rows: the one place where lines are cut into
// values and stored in a row_list's encoding, for the text format's reader
// and for the CSV reader's records without quotes.
//
// A row line's values are separated by ','. A value that begins with '\''
// runs to the next '\'' and keeps both quotes, and the one character after
// it (the separator, whatever it is) is skipped; a quote that is never
// closed runs to the end of the line. Any other value runs to the next ','.
// A trailing ',' adds no value; an empty line has no values.
//
// Most lines are plain: not empty, not ending in the separator, holding
// neither a quote nor a carriage return, and no value of 128 bytes or more.
// A plain line's values are its bytes between separators, and its encoding
// (model/table.h) is the line itself one byte further on, each separator
// and its line feed overwritten by the length of the value after it; so a
// run of plain lines is stored in one pass, sixteen bytes at a time with
// SSE2, which every x86-64 processor has (other machines take the plain
// loop). Guarded by BM_ReadBlock_Kept in bench/reader_bench.cc.
#ifndef NATJOIN_TEXT_ROW_SPLITTER_H_
#define NATJOIN_TEXT_ROW_SPLITTER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "model/table.h"
#include "text/width_tally.h"
#include "util/present_pages.h"

namespace natjoin {

// Calls f(value) for each value of a row line, split as above.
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

struct row_facts;

// Appends the values of a row line to rows as a new row; returns how many.
// With facts, what the line shows is added to it as on line `line_no`; the
// caller holds its number of values to the header's.
std::size_t split_row(std::string_view line, row_list* rows, row_facts* facts = nullptr,
                      std::uint64_t line_no = 0);

// Lines split_plain_lines() stored whose number of values is not
// `expected`: how many have fewer and how many more, and the row number
// (in the list) of the first of each. Only counted, so that a run of lines
// of the expected width pays one compare per line.
struct line_widths {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t expected = 0;
  std::size_t narrow = 0, wide = 0;
  std::size_t first_narrow = kNone, first_wide = kNone;
};

// Appends one row per line at the front of `lines`, each line's values
// being its parts between the sep bytes, and returns the bytes taken: the
// lines stored, each with its '\n'. Stops before the first line that has
// no '\n' in `lines`, is empty, ends in sep, holds the byte `refused` or
// '\r', or has a part of 128 bytes or more; the caller reads that line its
// own way. With widths, the lines stored with another number of values
// than widths->expected are counted there (added to what it holds).
std::size_t split_plain_lines(std::string_view lines, char sep, char refused, row_list* rows,
                              line_widths* widths = nullptr);

// Appends a row whose values are the parts of text between the sep bytes:
// at least one value ("" gives one empty value). Returns the number of
// values, or 0, having appended nothing, when a part is 128 bytes or
// longer; the caller then adds the values one by one.
std::size_t split_parts(std::string_view text, char sep, row_list* rows);

// What a run of row lines showed that the warnings tell of (read_notes in
// text/reader.h), lines counted from 0 at the run's first line.
struct row_facts {
  width_tally widths;  // rows of another number of values than expected
  // Values that open with '\'' and never close, and closing quotes
  // followed by a byte other than ',': how many, and the first of each.
  std::uint64_t unclosed = 0, first_unclosed = 0;
  std::uint64_t after_quote = 0, first_after_quote = 0;
  char after_quote_byte = 0;
};

// What split_row_lines() took.
struct lines_split {
  std::size_t bytes = 0;    // the lines stored, each with its line end
  std::size_t lines = 0;    // the rows stored: one per line
  bool empty_line = false;  // it stopped at an empty line (at `bytes`)
  bool crlf = false;        // a line stored ended in "\r\n"
};

// Splits the row lines at the front of `text`, which holds whole lines,
// each ending in '\n' (a '\r' before it belongs to the line end, as in
// text/line_reader.h), into rows appended to *rows, one per line as
// split_row() splits it, up to the first empty line or the end of text.
// With facts, what the lines show is added to it, lines counted from 0 at
// the first line of `text`, and each row's number of values is held to
// `expected`. REQUIRES: text is empty or ends in '\n'.
lines_split split_row_lines(std::string_view text, std::size_t expected, row_list* rows,
                            row_facts* facts = nullptr);

// The fresh memory of *rows that the rows of `text_bytes` bytes of lines
// will take once `bytes` more bytes and `count` more rows are in it (rows
// being copied there meanwhile), within its room: their encoding about as
// many bytes as the lines, their offsets as many rows as the rows held
// tell. In pieces for workers to ask for side by side
// (util/present_pages.h): the first write to a fresh page costs about as
// much as storing the rows that fill it, and workers that wrote fresh
// pages of one stretch side by side spent most of their time waiting for
// one another in the system.
present_pages::pieces fresh_pages_for(row_list& rows, std::size_t bytes, std::size_t count,
                                      std::size_t text_bytes);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_ROW_SPLITTER_H_
