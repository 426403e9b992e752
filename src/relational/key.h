// A row's key: its values at the matched positions, decoded as views into
// the table's bytes, and the key's word and hash. Values a short row lacks
// read as empty. Hot: inlined into the index build and the walk.
#ifndef NATJOIN_RELATIONAL_KEY_H_
#define NATJOIN_RELATIONAL_KEY_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "util/check.h"
#include "util/short_bytes.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace natjoin {

// Decodes the first n values of row into out; values the row lacks read as
// empty.
inline void decode(row_view row, std::size_t n, std::string_view* out) {
  std::size_t k = 0;
  while (k < n && row.next(&out[k])) ++k;
  for (; k < n; ++k) out[k] = std::string_view();
}

namespace key_detail {

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline std::uint32_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
// Whether the 8 bytes of w are all ASCII digits.
inline bool all_digits(std::uint64_t w) {
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL, kLow = 0x0F0F0F0F0F0F0F0FULL;
  return (w & kHigh) == 0x3030303030303030ULL &&
         (((w & kLow) + 0x0606060606060606ULL) & kHigh) == 0;
}
// The 8 digits of w as 8 nibbles, the first byte's lowest.
inline std::uint32_t nibbles(std::uint64_t w) {
  w &= 0x0F0F0F0F0F0F0F0FULL;
  w = (w | (w >> 4)) & 0x00FF00FF00FF00FFULL;
  w = (w | (w >> 8)) & 0x0000FFFF0000FFFFULL;
  return static_cast<std::uint32_t>(w | (w >> 16));
}
// The 8 ASCII bytes of w (no top bit set) as 56 bits, 7 each.
inline std::uint64_t ascii_bits(std::uint64_t w) {
  w = (w & 0x007F007F007F007FULL) | ((w & 0x7F007F007F007F00ULL) >> 1);
  w = (w & 0x00003FFF00003FFFULL) | ((w & 0x3FFF00003FFF0000ULL) >> 2);
  return (w & 0x000000000FFFFFFFULL) | ((w & 0x0FFFFFFF00000000ULL) >> 4);
}
// The bytes of a value of at most 7 bytes, the first lowest, read
// without touching a byte outside it.
inline std::uint64_t short_bytes(const char* p, std::size_t n) {
  if (n >= 4) {
    return load4(p) | std::uint64_t{load4(p + n - 4)} << (8 * (n - 4));
  }
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i)
    w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return w;
}

}  // namespace key_detail

// A key's word: the key itself, exactly, when it is one short value, and
// otherwise 56 bits of its hash (XXH3, one value after another, each
// seeded with the hash so far). Exact words have a top byte other than 0:
// a value of up to 7 bytes is its bytes with its length plus 1 on top; a
// value of 8 to 14 ASCII digits is its digits, 4 bits each, with 0x80 plus
// its length on top; any other value of 8 ASCII bytes is 7 bits of each
// with 9 on top. Two keys whose words are equal and exact are equal,
// so the index groups and finds most keys without reading the rows they
// lie in; keys with inexact words are compared by their values.
// REQUIRES: n >= 1.
[[gnu::always_inline]] inline std::uint64_t key_word(const std::string_view* key, std::size_t n) {
  NJ_CHECK(n >= 1);
  const std::size_t len = key[0].size();
  if (n == 1 && len <= 14) {
    const char* p = key[0].data();
    if (len <= 7) return std::uint64_t{len + 1} << 56 | key_detail::short_bytes(p, len);
    const std::uint64_t head = key_detail::load8(p), tail = key_detail::load8(p + len - 8);
    if (key_detail::all_digits(head) && key_detail::all_digits(tail)) {
      // The last len - 8 digits are the tail's top nibbles.
      // (In 64 bits: for 8 digits the shift is 32, and the rest none.)
      const std::uint64_t rest = std::uint64_t{key_detail::nibbles(tail)} >> (4 * (16 - len));
      return (std::uint64_t{0x80} | len) << 56 | rest << 32 | key_detail::nibbles(head);
    }
    if (len == 8 && (head & 0x8080808080808080ULL) == 0) {
      return std::uint64_t{9} << 56 | key_detail::ascii_bits(head);
    }
  }
  std::uint64_t h = XXH3_64bits(key[0].data(), key[0].size());
  for (std::size_t i = 1; i < n; ++i) {
    h = XXH3_64bits_withSeed(key[i].data(), key[i].size(), h);
  }
  return h & ((std::uint64_t{1} << 56) - 1);
}

inline bool word_is_exact(std::uint64_t word) { return (word >> 56) != 0; }

// The hash that places a key among an index's buckets: its word's bits
// mixed (the finalizer of MurmurHash3, one to one), so that numbers that
// follow each other spread over the whole range.
inline std::uint64_t word_hash(std::uint64_t word) {
  word ^= word >> 33;
  word *= 0xff51afd7ed558ccdULL;
  word ^= word >> 33;
  word *= 0xc4ceb9fe1a85ec53ULL;
  word ^= word >> 33;
  return word;
}

// The hash of a key of n values. REQUIRES: n >= 1.
inline std::uint64_t hash_key(const std::string_view* key, std::size_t n) {
  return word_hash(key_word(key, n));
}

inline bool same_key(const std::string_view* a, const std::string_view* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!same_bytes(a[i], b[i])) return false;
  }
  return true;
}

// Reads the values of a row at given positions, in the order given (which
// need not be ascending), walking the row once.
class key_reader {
 public:
  key_reader() = default;
  // REQUIRES: positions distinct.
  explicit key_reader(std::vector<std::uint32_t> positions) : positions_(std::move(positions)) {
    order_.resize(positions_.size());
    std::iota(order_.begin(), order_.end(), 0u);
    std::sort(order_.begin(), order_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return positions_[a] < positions_[b]; });
    NJ_CHECK(
        std::adjacent_find(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
          return positions_[a] == positions_[b];
        }) == order_.end());
  }

  std::size_t size() const { return positions_.size(); }
  const std::vector<std::uint32_t>& positions() const { return positions_; }

  // Decodes row's key into key[0, size()).
  void read(row_view row, std::string_view* key) const {
    const std::size_t nk = order_.size();
    std::size_t k = 0;
    std::uint32_t v = 0;
    std::string_view value;
    while (k < nk && row.next(&value)) {
      if (v == positions_[order_[k]]) key[order_[k++]] = value;
      ++v;
    }
    for (; k < nk; ++k) key[order_[k]] = std::string_view();
  }

 private:
  std::vector<std::uint32_t> positions_;
  std::vector<std::uint32_t> order_;  // indexes into positions_, by position
};

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_KEY_H_
