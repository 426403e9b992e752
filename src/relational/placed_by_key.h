// Rows placed side by side by key, each key's rows in row order, over two
// halves of the rows ([0, mid) and [mid, n)) that two threads take: the
// counting sort under key_index's listing and partner_list. Each thread
// first counts the rows of each key in its half; places_from_counts()
// turns those counts into places, then place_rows() puts each half's rows
// in them. Once both halves are placed, the last half's places of a key
// are where its rows end.
#ifndef NATJOIN_RELATIONAL_PLACED_BY_KEY_H_
#define NATJOIN_RELATIONAL_PLACED_BY_KEY_H_

#include <cstddef>
#include <cstdint>

#include "relational/key_index.h"  // kNoRow

namespace natjoin {

// count[h][key], the rows of each of `keys` keys in half h (h < halves),
// becomes where half h's first row of that key goes: keys in order, and a
// key's rows of the first half before those of the second. Returns the
// rows of both halves. REQUIRES: fewer than 2^32 rows in all.
inline std::uint32_t places_from_counts(std::uint32_t* const count[2], int halves,
                                        std::size_t keys) {
  std::uint32_t at = 0;
  for (std::size_t key = 0; key < keys; ++key) {
    for (int h = 0; h < halves; ++h) {
      const std::uint32_t rows = count[h][key];
      count[h][key] = at;
      at += rows;
    }
  }
  return at;
}

// Puts entry(r) for each row r of [lo, hi) at list[to[key_of[r]]++],
// skipping a row whose key is kNoRow; `to` is its half's places. Both lie
// anywhere, so each row's place is asked for kAhead rows ahead, and where
// it goes, from its place by then, half as far ahead.
template <typename Entry>
void place_rows(const std::uint32_t* key_of, std::size_t lo, std::size_t hi, std::uint32_t* to,
                std::uint32_t* list, const Entry& entry) {
  constexpr std::size_t kAhead = 16;
  for (std::size_t r = lo; r < hi; ++r) {
    if (r + kAhead < hi && key_of[r + kAhead] != kNoRow) {
      __builtin_prefetch(to + key_of[r + kAhead], 1);
    }
    if (r + kAhead / 2 < hi && key_of[r + kAhead / 2] != kNoRow) {
      __builtin_prefetch(list + to[key_of[r + kAhead / 2]], 1);
    }
    const std::uint32_t key = key_of[r];
    if (key == kNoRow) continue;
    list[to[key]++] = entry(r);
  }
}

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_PLACED_BY_KEY_H_
