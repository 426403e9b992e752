/*
 * Finds record ends by looking for line feeds. With quoted set, both functions scan forward from
 * the first byte and flip one flag at each double quote, since what a line feed means depends on
 * every quote before it.
 */
#include "text/record_ends.h"

#include "util/check.h"

namespace natjoin {

namespace {

// Whether the byte before `at` ends a record, with `inside` whether the
// bytes before it leave a quoted field open.
bool ends_record(std::string_view bytes, std::size_t at, bool inside) {
  return at == 0 || (bytes[at - 1] == '\n' && !inside);
}

}  // namespace

std::size_t last_record_end(std::string_view bytes, bool quoted) {
  if (!quoted) {
    const std::size_t lf = bytes.rfind('\n');
    return lf == std::string_view::npos ? 0 : lf + 1;
  }
  std::size_t last = 0;
  bool inside = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A doubled quote flips the flag twice, leaving it as it was.
    if (bytes[i] == '"') {
      inside = !inside;
    } else if (bytes[i] == '\n' && !inside) {
      last = i + 1;
    }
  }
  return last;
}

std::size_t next_record_end(std::string_view bytes, std::size_t from, bool quoted) {
  NJ_CHECK(from <= bytes.size());
  if (!quoted) {
    if (from == 0 || bytes[from - 1] == '\n') return from;
    const std::size_t lf = bytes.find('\n', from);
    return lf == std::string_view::npos ? lf : lf + 1;
  }
  bool inside = false;
  // For "a\nb"\n with from 3, inside is true after this loop, so the line feed at 2 ends nothing
  // and the result is 6.
  for (std::size_t i = 0; i < from; ++i) inside = inside != (bytes[i] == '"');
  if (ends_record(bytes, from, inside)) return from;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    if (bytes[i] == '"') {
      inside = !inside;
    } else if (bytes[i] == '\n' && !inside) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace natjoin
