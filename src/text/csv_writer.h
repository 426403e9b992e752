// Writing CSV (RFC 4180): a field is quoted only when it must be, that is
// when it holds the delimiter, a double quote, a carriage return or a line
// feed; inside quotes every double quote is doubled. Records end in the
// output's line end. A record of a single empty field is written as `""`,
// so that it does not read as an empty line, which readers skip.
#ifndef NATJOIN_TEXT_CSV_WRITER_H_
#define NATJOIN_TEXT_CSV_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "text/output.h"
#include "util/short_bytes.h"

namespace natjoin {

namespace csv_detail {

// Whether any byte of word equals the byte repeated in `pattern`.
inline bool has_byte(std::uint64_t word, std::uint64_t pattern) {
  const std::uint64_t x = word ^ pattern;
  return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0;
}

inline bool word_needs_quotes(std::uint64_t word, std::uint64_t delimiters) {
  return has_byte(word, delimiters) || has_byte(word, 0x2222222222222222ULL) ||
         has_byte(word, 0x0d0d0d0d0d0d0d0dULL) || has_byte(word, 0x0a0a0a0a0a0a0a0aULL);
}

}  // namespace csv_detail

// Whether value must be quoted as a field between `delimiter`s.
inline bool csv_needs_quotes(std::string_view value, char delimiter) {
  const char* p = value.data();
  std::size_t n = value.size();
  // Eight bytes at a time; a short tail is read as one word that ends at
  // the value's end and overlaps bytes already seen, which are harmless.
  const std::uint64_t delimiters = 0x0101010101010101ULL * static_cast<unsigned char>(delimiter);
  if (n >= 8) {
    std::uint64_t word;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, 8);
      if (csv_detail::word_needs_quotes(word, delimiters)) return true;
    }
    if (n % 8 == 0) return false;
    std::memcpy(&word, p + n - 8, 8);
    return csv_detail::word_needs_quotes(word, delimiters);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == delimiter || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

// The most bytes put_csv_field writes for a value of n bytes.
inline constexpr std::size_t csv_field_room(std::size_t n) { return 2 * n + 2; }

// Writes value at p as one field, quoted when it must be; returns the end.
inline char* put_csv_field(std::string_view value, char delimiter, char* p) {
  if (!csv_needs_quotes(value, delimiter)) {
    copy_bytes(value, p);
    return p + value.size();
  }
  *p++ = '"';
  for (char c : value) {
    if (c == '"') *p++ = '"';
    *p++ = c;
  }
  *p++ = '"';
  return p;
}

// Writes the header record: the descriptors' names in their order.
void write_csv_header(const std::vector<rec_desc>& descs, char delimiter, output& out);

// Writes every row of t as a record of t.descs.size() fields: a row's
// values past that count are left out, and values it lacks are empty.
// Stops early when out fails.
void write_csv_rows(const table& t, char delimiter, output& out);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_CSV_WRITER_H_
