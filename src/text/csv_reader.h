// Reading one CSV file (RFC 4180) as a table.
//
// Records end at a line end outside quotes: a line feed, a carriage return
// and a line feed, or a carriage return alone. Fields are separated by the
// delimiter. A field that starts with '"' is quoted: it runs to the next
// '"' that is not doubled, each doubled '"' inside standing for one, and
// delimiters and line ends inside belong to the value. Input the RFC does
// not allow is read without a message: bytes after a closing quote, up to
// the next delimiter or line end, are added to the value as they stand, and
// a '"' inside an unquoted field is an ordinary byte. A line end where a
// record would start (an empty line) is skipped. A UTF-8 byte-order mark at
// the start of the input is dropped. Nothing is trimmed or converted: an
// empty field is the empty value.
//
// The first record is the header: the attribute names, each of which may
// appear once. The table's descriptors are the names in ascending byte
// order, with empty types, and each row's values are put in that order. A
// record with fewer fields than the header reads as ending in empty values,
// and fields past the header's count are ignored: with the header in name
// order a row holds the record's fields as they are, short or long, which
// the join and the CSV writer read so (a value past a row's end is empty;
// values past the descriptors are never read); otherwise it holds exactly
// the header's count. The rows are the same whatever the input's buffering.
// Records of another width than the header are counted (widths()), for the
// warnings.
// An input with no record is a table of no attributes and no rows.
//
// The one error in the bytes: a quoted field still open at the end of the
// input.
//
// The records of a large input are parsed a window of it at a time, the
// window cut into stretches where records start, which the pool's workers
// parse side by side. Up to the first quote of a stretch every line end
// ends a record, for a field is quoted only when it starts with a quote;
// the record holding a quote is walked field by field to find its end.
// So a window without quotes is cut at once, and one dense with quotes is
// walked record by record on one thread before its stretches are parsed.
#ifndef NATJOIN_TEXT_CSV_READER_H_
#define NATJOIN_TEXT_CSV_READER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "text/line_reader.h"
#include "text/row_lines.h"
#include "text/row_splitter.h"
#include "text/width_tally.h"
#include "util/pod_buffer.h"
#include "util/thread_pool.h"

namespace natjoin {

enum class csv_error { none, read_failed, duplicate_name, unclosed_quote };

// How a table's attribute names are had. `given`, when not empty, stands
// for a header the file does not have: its first record is a row. Each
// name `renamed` maps is then replaced by its new name before the names
// are ordered (a name it does not hold is left for the caller to tell).
struct csv_header_naming {
  std::vector<std::string> given;
  std::map<std::string, std::string> renamed;
};

struct csv_problem {
  csv_error error = csv_error::none;
  std::size_t line = 0;  // unclosed_quote: the line (from 1) where the field opens
  std::string name;      // duplicate_name: the name given twice
  int sys_error = 0;     // read_failed: the system error number
};

class csv_table_reader {
 public:
  // Reads from source (which must outlive the reader) with `delimiter`
  // between fields. REQUIRES: delimiter is none of '"', '\r', '\n'.
  csv_table_reader(byte_source* source, char delimiter, std::size_t block_size = 1 << 20);
  csv_table_reader(const csv_table_reader&) = delete;
  csv_table_reader& operator=(const csv_table_reader&) = delete;

  // Reads the header record into t->descs and empties t->rows (t->name is
  // left as it is), its names had as `naming` says. False on an error
  // (duplicate_name also when two names are equal after the renames);
  // problem() tells which.
  bool read_header(table* t, const csv_header_naming& naming = {});
  // After read_header(): the names as the header record (or naming.given)
  // holds them, in its order, before any rename.
  const std::vector<std::string>& header_names() const { return header_names_; }
  // Reads every further record into t->rows. REQUIRES: read_header(t)
  // returned true. False on an error; problem() tells which. Where the
  // records are many, they are split on the workers of `pool` (null:
  // thread_pool::shared()), with the same rows, widths and problem on any
  // pool.
  bool read_rows(table* t, thread_pool* pool = nullptr);

  const csv_problem& problem() const { return main_.problem; }
  // The line the header record starts on: 1, unless empty lines come first.
  std::size_t header_line() const { return header_line_; }
  // After read_rows(): the records of another width than the header.
  const width_tally& widths() const { return main_.widths; }
  // After read_rows(): the line each row starts on.
  row_lines lines() const { return row_lines(first_row_line_, main_.jumps); }
  // No value read so far holds the delimiter, a double quote, a carriage
  // return or a line feed: written as CSV, none needs quotes.
  bool plain_values() const { return main_.plain_values; }
  // About how many bytes are left to read (0 when unknown).
  std::size_t remaining_hint() const;

 private:
  struct span {
    char* begin;
    char* end;
    bool plain;  // the value is the bytes between begin and end
  };
  enum class step { record, need_more, unclosed, end };

  // Records being parsed out of bytes held in memory, [base + pos,
  // base + end), and what they showed: the reader's own, over its buffer,
  // and a worker's, over a stretch of whole records of it.
  struct stretch {
    char* base = nullptr;
    std::size_t pos = 0;          // first byte not parsed
    std::size_t end = 0;          // one past the last byte held
    bool eof = false;             // nothing follows end
    std::size_t line = 1;         // the line at pos
    std::size_t record_line = 1;  // the line the record parsed last starts on
    std::vector<span> spans;
    std::vector<std::string_view> fields;
    row_list file_order;  // plain lines split in file order, while !in_order_
    bool plain_values = true;
    width_tally widths;
    csv_problem problem;
    // Rows not on the line after the row before, as row_lines keeps them
    // (rows counted in the list parsed into, lines as `line` counts), and
    // the last of them, or where the rows start.
    row_lines::jumps jumps;
    std::uint64_t mark_row = 0, mark_line = 0;
  };
  // Notes a jump when row `row`, on `line`, is not where s's last mark puts it.
  static void mark_row(stretch& s, std::uint64_t row, std::uint64_t line);

  // Parses the record at s.pos into s.spans and moves past it.
  step parse_record(stretch& s) const;
  // The values of the record parsed last, after parse_record() gave
  // step::record; quoted fields are unquoted in place.
  void settle_fields(stretch& s) const;
  // Appends s.fields to rows as a row in name order.
  void add_in_order(const stretch& s, row_list& rows) const;
  // Parses the records of s into rows, up to the end of the input or a
  // record not whole in s (step::need_more), or an error.
  step split_records(stretch& s, row_list& rows) const;
  // Counts `count` records of `fields` fields, the first on `line`, when
  // that is not the header's width.
  void note_width(stretch& s, std::uint64_t line, std::size_t fields, std::uint64_t count) const;
  // What a read of the source into a buffer got: its bytes, then the
  // input's end or a failure (with its errno).
  struct source_read {
    std::size_t bytes = 0;
    bool eof = false;
    bool failed = false;
    int error = 0;
  };
  // Reads the source into dst until n bytes, its end or a failure.
  source_read read_source(char* dst, std::size_t n);
  // Moves the bytes not parsed yet to the front of buf_.
  void unread_to_front();
  // Reads more input behind what is unread, at least `want` bytes held
  // when the input has them; false on a read failure.
  bool fill(std::size_t want = 0);
  // The records of the bytes held, parsed by the pool's workers in
  // stretches cut at record ends; the step that stopped the last. With
  // `ahead`, one of the workers reads the input's next bytes meanwhile
  // (read_ahead()).
  step split_window(row_list& rows, thread_pool& pool, bool ahead);
  // Reading and parsing overlap: while the workers parse the bytes held,
  // one reads the next window's worth into ahead_, behind room for the
  // bytes the parse leaves (a record not whole). Reads as fill() does, up
  // to the window's size or the input's end; a unit of the parse's job.
  void read_ahead();
  // After the parse: the bytes it left, then those read ahead, become the
  // bytes held. False on a read failure, as fill() would have failed.
  bool take_ahead();

  byte_source* source_;
  char delimiter_;
  pod_buffer<char> buf_;
  std::size_t block_size_;
  std::size_t header_line_ = 1;
  std::vector<std::string> header_names_;
  std::uint64_t first_row_line_ = 2;
  std::size_t consumed_ = 0;  // bytes dropped from the front of buf_
  // What read_ahead() read, at kAheadRoom of ahead_.
  pod_buffer<char> ahead_;
  source_read ahead_read_;
  std::size_t total_ = 0;  // the input's size when known
  bool started_ = false;   // the byte-order mark has been looked for
  // For each descriptor, the field of a record that holds its value.
  std::vector<std::uint32_t> order_;
  bool in_order_ = true;  // order_ is 0, 1, 2, ...
  stretch main_;          // over buf_
  std::vector<stretch> units_;
  std::vector<row_list> unit_rows_;
  std::vector<row_list_view> parts_;
};

}  // namespace natjoin

#endif  // NATJOIN_TEXT_CSV_READER_H_
