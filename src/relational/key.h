// A row's key: its values at the matched positions, decoded as views into
// the table's bytes, and the key's hash (XXH3, one value after another, each
// seeded with the hash so far). Values a short row lacks read as empty.
// Hot: inlined into the index fill and the walks (bench/join_bench.cc).
#ifndef NATJOIN_RELATIONAL_KEY_H_
#define NATJOIN_RELATIONAL_KEY_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "util/check.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace natjoin {

// Decodes the first n values of row into out; values the row lacks read as
// empty. Returns the bytes of the values.
inline std::size_t decode(row_view row, std::size_t n, std::string_view* out) {
  std::size_t k = 0;
  std::size_t bytes = 0;
  while (k < n && row.next(&out[k])) bytes += out[k++].size();
  for (; k < n; ++k) out[k] = std::string_view();
  return bytes;
}

// Decodes the values of row at positions into key; values the row lacks
// read as empty. Each value goes straight to its place in key. Returns
// whether the row holds `width` values or more, walking that far into it
// when the key ends sooner. REQUIRES: positions ascending.
inline bool decode_key(row_view row, const std::vector<std::uint32_t>& positions,
                       std::string_view* key, std::size_t width = 0) {
  NJ_CHECK(std::is_sorted(positions.begin(), positions.end()));
  const std::size_t nk = positions.size();
  std::size_t k = 0;
  std::size_t v = 0;
  std::string_view value;
  for (; (k < nk || v < width) && row.next(&value); ++v) {
    if (k < nk && v == positions[k]) key[k++] = value;
  }
  for (; k < nk; ++k) key[k] = std::string_view();
  return v >= width;
}

// An exact stand-in for a short value, as 32 bits: equal values have
// equal codes, and a code other than 0 stands for one value only. A value
// written as a whole number of up to nine digits, without leading zeros,
// is coded by that number plus one (below 2^30); any other value of up to
// three bytes by its bytes and its length, with the top bit set; every
// other value has no code (0). The index fill compares the codes of two
// keys instead of reading the row where the other key lies.
inline std::uint32_t short_value_code(std::string_view value) {
  const std::size_t n = value.size();
  if (n >= 1 && n <= 9 && (value[0] != '0' || n == 1)) {
    std::uint32_t number = 0;
    std::size_t i = 0;
    for (; i < n; ++i) {
      const unsigned digit = static_cast<unsigned char>(value[i]) - unsigned{'0'};
      if (digit > 9) break;
      number = number * 10 + digit;
    }
    if (i == n) return number + 1;
  }
  if (n > 3) return 0;
  std::uint32_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bytes |= std::uint32_t{static_cast<unsigned char>(value[i])} << (8 * i);
  }
  return std::uint32_t{1} << 31 | static_cast<std::uint32_t>(n) << 24 | bytes;
}

// The hash of a key of n values. REQUIRES: n >= 1.
[[gnu::always_inline]] inline std::uint64_t hash_key(const std::string_view* key, std::size_t n) {
  NJ_CHECK(n >= 1);
  std::uint64_t h = XXH3_64bits(key[0].data(), key[0].size());
  for (std::size_t i = 1; i < n; ++i) {
    h = XXH3_64bits_withSeed(key[i].data(), key[i].size(), h);
  }
  return h;
}

// The row a handle names in rows: the row starting at that byte when
// by_position, else the row of that number.
inline row_view named_row(row_list_view rows, bool by_position, std::uint32_t handle) {
  return by_position ? rows.from(handle) : rows[handle];
}

// Hints that the row a handle names is about to be read: its bytes, which
// for a row number takes reading its offset first.
inline void prefetch_named_row(row_list_view rows, bool by_position, std::uint32_t handle) {
  if (by_position) {
    rows.prefetch_from(handle);
  } else {
    rows.prefetch_row(handle);
  }
}

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_KEY_H_
