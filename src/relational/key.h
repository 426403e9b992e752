// A row's key: its values at the matched positions, decoded as views into
// the table's bytes, and the key's hash (XXH3, one value after another,
// each seeded with the hash so far). Values a short row lacks read as
// empty. Hot: inlined into the index build and the walk.
#ifndef NATJOIN_RELATIONAL_KEY_H_
#define NATJOIN_RELATIONAL_KEY_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// The hash of a key of n values. REQUIRES: n >= 1.
[[gnu::always_inline]] inline std::uint64_t hash_key(const std::string_view* key, std::size_t n) {
  NJ_CHECK(n >= 1);
  std::uint64_t h = XXH3_64bits(key[0].data(), key[0].size());
  for (std::size_t i = 1; i < n; ++i) {
    h = XXH3_64bits_withSeed(key[i].data(), key[i].size(), h);
  }
  return h;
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
