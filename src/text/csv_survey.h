// A pass over one CSV file that keeps no row: its header record, and what
// its other records hold that another CSV reader may read otherwise.
//
// The file is parsed exactly as text/csv_reader.h reads it (records, quotes,
// empty lines, the byte-order mark, comment lines as text/comment_filter.h
// empties them), one block at a time, so a file of any
// size is surveyed in the memory of one block and its header. What is found
// is told as flags, each with the line (from 1) where it is first seen.
#ifndef NATJOIN_TEXT_CSV_SURVEY_H_
#define NATJOIN_TEXT_CSV_SURVEY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "text/line_reader.h"

namespace natjoin {

// A trait of the file, with where it is first seen; line 0: not seen.
struct csv_trait {
  std::uint64_t line = 0;
  explicit operator bool() const { return line != 0; }
};

struct csv_survey {
  bool has_header = false;                      // the file holds a record
  std::vector<std::string> header;              // the header record's fields, in file order
  std::uint64_t blank_lines_before_header = 0;  // line ends skipped before it
  std::uint64_t records = 0;                    // records after the header
  csv_trait after_quote;                        // bytes between a closing quote and the field's end
  csv_trait quote_in_unquoted;                  // a '"' inside a field that does not start with one
  csv_trait lone_cr;                            // a record ended by a carriage return alone
  csv_trait mixed_line_ends;  // records or empty lines ended two ways of LF, CR LF, CR
  csv_trait blank_line;       // an empty line after the header
  csv_trait narrow;           // a record of fewer fields than the header
  csv_trait wide;             // a record of more fields than the header
  csv_trait not_utf8;         // bytes that are not valid UTF-8
  csv_trait nul;              // a NUL byte
  csv_trait unclosed;         // a quoted field open at the end of the input
  csv_trait comment_inside;   // the comment byte other than where it starts a comment
  int sys_error = 0;          // a read failure: the system error number
};

struct csv_survey_options {
  char delimiter = ',';
  // Not 0: the file has no header record; its first record is a row, and
  // records are held against this width.
  std::size_t given_width = 0;
  bool header_only = false;  // stop after the header record
  // Not 0: a line that begins with it, where a record may start, is a
  // comment, skipped (and not an empty line), as text/comment_filter.h has it.
  char comment = 0;
};

// Surveys the whole of `source` (only its header record when
// header_only). False on a read failure (survey->sys_error) or an unclosed
// quote (survey->unclosed), with what was seen until then.
// REQUIRES: the delimiter is none of '"', '\r', '\n'.
bool survey_csv(byte_source* source, const csv_survey_options& options, csv_survey* survey);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_CSV_SURVEY_H_
