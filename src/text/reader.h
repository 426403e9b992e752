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
// Header and row lines are split by fixed rules (row lines by
// text/row_splitter.h) and never fail; no scan reads beyond the end of its
// line, whatever the line holds.
#ifndef NATJOIN_TEXT_READER_H_
#define NATJOIN_TEXT_READER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "text/line_reader.h"
#include "text/output.h"
#include "text/row_splitter.h"
#include "util/thread_pool.h"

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

// How a header line departs from `NAME(attr type,...)`; parse_header still
// reads it by its rules.
enum class header_fault {
  not_a_header,   // no '(' and no ')': a table of that name, no attributes
  no_close,       // a '(' but no ')': the line is read as it stands
  no_open,        // a ')' but no '(' before it: no attributes
  no_rows,        // the last ')' is the first character: no name, no rows
  no_name,        // nothing before the '(': a table with an empty name
  untyped,        // an attribute name runs to the end of the list: no type
  comma_in_name,  // an attribute name holds a ',' (a type or a space missing)
};
struct header_issue {
  header_fault fault;
  std::string_view detail;  // the attribute name, for untyped and comma_in_name
};

// The ways `line` departs from the header format, in order along the line;
// none for a header such as `R(a int,b char(10))` or `T(x int);`.
std::vector<header_issue> check_header(std::string_view line);

// What the block reader noticed that may make a result other than the one
// meant, for warnings: line numbers count from 1 over the whole input. The
// reader counts lines only when given a read_notes, in `line` (the last line
// read, which whoever reads lines before the blocks advances too), and
// checks only the rows of tables whose rows it keeps. A row line that is
// echoed in a run of plain lines costs one compare for this; the facts are
// worked out only when there is one to tell.
class read_notes {
 public:
  virtual ~read_notes() = default;
  // A block's header line, with its table (name and descriptors) and whether
  // its rows are kept. Called for every block, before its rows.
  virtual void header(std::uint64_t line, std::string_view text, const table& t, bool kept) = 0;
  virtual void header_departs(std::uint64_t line, const header_issue& issue) = 0;
  // `count` rows of the current table, the first at `line` holding `values`
  // values, hold fewer (or, with values > expected, more) values than its
  // `expected` descriptors. Told before the block's end.
  virtual void row_width(std::uint64_t line, std::size_t values, std::size_t expected,
                         std::uint64_t count) = 0;
  // `count` values that open with '\'' and never close, each running to
  // its line's end, the first on `line`.
  virtual void unclosed_quote(std::uint64_t line, std::uint64_t count) = 0;
  // `count` closing quotes followed by a byte other than ',', which is
  // skipped as if a ','; the first on `line`, followed by `dropped`.
  virtual void byte_after_quote(std::uint64_t line, char dropped, std::uint64_t count) = 0;

  std::uint64_t line = 0;
};

// Decides, from a table's header (its name and descriptors, read before any
// row), whether its rows are kept.
using keep_filter = std::function<bool(const table& header)>;

// Reads one block from in into *t (replacing it), echoing to out. Returns
// false, having written nothing, when the input holds no further block.
// When keep is given and says no for the table's header, the rows are echoed
// but not stored, and *kept is false. With notes, lines are counted there and
// what they show is told to it. A kept table's row lines are split on the
// workers of `pool` (null: thread_pool::shared()) where they are many:
// the table, the echo and the notes are the same on any pool.
bool read_block(line_reader& in, output& out, table* t, const keep_filter& keep = nullptr,
                bool* kept = nullptr, read_notes* notes = nullptr, thread_pool* pool = nullptr);

// Reads one block and returns its table, or nothing at the end of the input.
std::optional<table> read_table(line_reader& in, output& out);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_READER_H_
