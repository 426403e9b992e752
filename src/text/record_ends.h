// Where the records of output bytes end, for cutting an output back, or
// short, at a record end. The bytes given start at a record start. In the
// text form every line feed ends a record (a line). In CSV a line feed
// inside a quoted field does not: a field that holds a double quote is
// quoted and its quotes are doubled, so a line feed ends a record exactly
// when an even number of double quotes stand between it and the record
// start.
#ifndef NATJOIN_TEXT_RECORD_ENDS_H_
#define NATJOIN_TEXT_RECORD_ENDS_H_

#include <cstddef>
#include <string_view>

namespace natjoin {

// The end of the last whole record of bytes (just after its line feed); 0
// when no record ends in them.
std::size_t last_record_end(std::string_view bytes, bool quoted);

// The first record end at or after `from`: `from` itself when a record ends
// just before it (or it is 0), else just after the line feed that ends the
// record `from` lies in; std::string_view::npos when that record does not
// end in bytes. REQUIRES: from <= bytes.size().
std::size_t next_record_end(std::string_view bytes, std::size_t from, bool quoted);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_RECORD_ENDS_H_
