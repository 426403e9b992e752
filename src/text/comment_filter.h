// Comment lines taken out of a CSV input: a byte source that hands on
// another's bytes with every line that begins with the comment byte, at a
// place where a record may start, emptied to its line end. The line end
// stays, so that the reader, which skips empty lines, counts lines as the
// file has them. A line that begins with the byte inside a quoted field
// is part of the field and is kept.
#ifndef NATJOIN_TEXT_COMMENT_FILTER_H_
#define NATJOIN_TEXT_COMMENT_FILTER_H_

#include <cstddef>

#include "text/line_reader.h"

namespace natjoin {

class comment_filter : public byte_source {
 public:
  // Reads from inner (which must outlive the filter). REQUIRES: comment
  // and delimiter are not '\r' or '\n'.
  comment_filter(byte_source* inner, char comment, char delimiter);

  long read(char* buf, std::size_t n) override;
  int error() const override { return inner_->error(); }
  // The inner source's: an upper bound of the bytes handed on.
  std::size_t size_hint() const override { return inner_->size_hint(); }

 private:
  enum class state { record_start, comment, field_start, unquoted, quoted, quote_seen };

  byte_source* inner_;
  char comment_;
  char delimiter_;
  state state_ = state::record_start;
};

}  // namespace natjoin

#endif  // NATJOIN_TEXT_COMMENT_FILTER_H_
