// The table writer: prints a table in the canonical block form, one header
// line `name(a int,b char(10))` (no space after the commas, one space between
// an attribute's name and its type, even when the type is empty) and one line
// per row holding its values joined by ',' exactly as stored (no quotes are
// added; every value the row holds is written, whatever the descriptor
// count). A row with no values is an empty line. No empty line is written
// before or after the table.
#ifndef NATJOIN_TEXT_WRITER_H_
#define NATJOIN_TEXT_WRITER_H_

#include <string>

#include "model/table.h"
#include "text/output.h"

namespace natjoin {

// The header line of t, without its line end.
std::string header_line(const table& t);

// Writes one row: its values joined by ',', then a line end.
void write_row(row_view row, output& out);

void write_table(const table& t, output& out);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_WRITER_H_
