/*
 * Runs a small CSV state machine over each chunk from the inner source and compacts it in the
 * caller's buffer; the state outlives the call, so a comment or quoted field may span reads.
 */
#include "text/comment_filter.h"

#include "util/check.h"

namespace natjoin {

comment_filter::comment_filter(byte_source* inner, char comment, char delimiter)
    : inner_(inner), comment_(comment), delimiter_(delimiter) {
  NJ_CHECK(comment != '\r' && comment != '\n' && delimiter != '\r' && delimiter != '\n');
}

long comment_filter::read(char* buf, std::size_t n) {
  for (;;) {
    const long got = inner_->read(buf, n);
    if (got <= 0) return got;
    std::size_t kept = 0;
    for (long i = 0; i < got; ++i) {
      const char c = buf[i];
      const bool line_end = c == '\n' || c == '\r';
      switch (state_) {
        case state::record_start:
          if (c == comment_) {
            state_ = state::comment;
            continue;  // dropped
          }
          // A record's first byte also starts its first field, so a quote here opens a quoted
          // field.
          [[fallthrough]];
        case state::field_start:
          state_ = c == '"'          ? state::quoted
                   : c == delimiter_ ? state::field_start
                   : line_end        ? state::record_start
                                     : state::unquoted;
          break;
        case state::comment:
          if (!line_end) continue;  // dropped
          // Of a carriage return and line feed, the first ends the comment and the second passes
          // from record_start, so both are kept.
          state_ = state::record_start;
          break;
        case state::quoted:
          if (c == '"') state_ = state::quote_seen;
          break;
        case state::quote_seen:
          if (c == '"') {
            state_ = state::quoted;
            break;
          }
          // No doubled quote, so the field had closed: in "a"b the b is unquoted text.
          [[fallthrough]];
        case state::unquoted:
          state_ = c == delimiter_ ? state::field_start
                   : line_end      ? state::record_start
                                   : state::unquoted;
          break;
      }
      // kept never exceeds i, so no unread byte is overwritten.
      buf[kept++] = c;
    }
    // A read that was all comment hands on nothing: read on, for 0 would
    // mean the end.
    if (kept > 0) return static_cast<long>(kept);
  }
}

}  // namespace natjoin
