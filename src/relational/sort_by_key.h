// The one way rows are put side by side by a key: a stable counting sort
// of row numbers on the thread pool. (key_index.cc places its rows by the
// hash's high bits with the same first pass, place_by_part.)
//
// sort_by_key(n, keys, key_of, pool, &sorted) sorts the numbers [0, n) by
// key_of(i), a number below `keys` or kDropped, keeping numbers of equal
// key in ascending order and leaving the dropped ones out. Afterwards
// sorted.order holds the kept numbers and sorted.starts (keys + 1 entries)
// where each key's numbers begin in it.
//
// Up to kOnePassKeys keys, each worker counts its own slice of [0, n) and
// places it; beyond, a first pass places the numbers by the key's high
// bits, and each part is then sorted by the low bits on one worker, so
// that the counts never take more than a few hundred entries per slice.
// key_of is called twice per number, so it should be cheap (a load).
#ifndef NATJOIN_RELATIONAL_SORT_BY_KEY_H_
#define NATJOIN_RELATIONAL_SORT_BY_KEY_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/check.h"
#include "util/pod_buffer.h"
#include "util/thread_pool.h"

namespace natjoin {

struct sorted_by_key {
  static constexpr std::uint32_t kDropped = UINT32_MAX;
  pod_buffer<std::uint32_t> order;   // the kept numbers, by key
  pod_buffer<std::uint32_t> starts;  // keys + 1 offsets into order
};

namespace sort_detail {

constexpr std::uint32_t kOnePassKeys = 1024;
constexpr unsigned kPartBits = 8;

inline unsigned bits_for(std::uint64_t keys) {
  unsigned b = 0;
  while ((std::uint64_t{1} << b) < keys) ++b;
  return b;
}

// Counting sort of the numbers [0, n) by part(i) < parts, sliced over the
// pool: each slice counts, then places its numbers, put(i, place) putting
// what stands for number i at its place. Returns the parts' starts
// (parts + 1). Numbers whose part is `parts` are dropped.
// Both are called with the worker too, for its scratch space:
// part_of(i, worker), put(i, place, worker). The placing pass asks
// part_again(i) for the part part_of() gave: a cheaper way to it, such as
// what part_of() kept.
template <typename PartOf, typename Put, typename PartAgain>
std::vector<std::uint32_t> place_by_part(std::size_t n, std::uint32_t parts, const PartOf& part_of,
                                         thread_pool& pool, const Put& put,
                                         const PartAgain& part_again) {
  const std::size_t slices = pool.units_for(n, 16384, 4);
  const std::size_t slice = (n + slices - 1) / std::max<std::size_t>(slices, 1);
  const std::size_t width = std::size_t{parts} + 1;
  std::vector<std::uint32_t> counts(slices * width, 0);
  pool.run(slices, [&](std::size_t s, unsigned worker) {
    std::uint32_t* c = counts.data() + s * width;
    const std::size_t end = std::min(n, (s + 1) * slice);
    for (std::size_t i = s * slice; i < end; ++i) ++c[part_of(i, worker)];
  });
  // Each slice's place in each part: part-major, slices in order.
  std::vector<std::uint32_t> starts(width, 0);
  std::uint32_t at = 0;
  for (std::uint32_t p = 0; p < parts; ++p) {
    starts[p] = at;
    for (std::size_t s = 0; s < slices; ++s) {
      const std::uint32_t c = counts[s * width + p];
      counts[s * width + p] = at;
      at += c;
    }
  }
  starts[parts] = at;
  pool.run(slices, [&](std::size_t s, unsigned worker) {
    std::uint32_t* c = counts.data() + s * width;
    const std::size_t end = std::min(n, (s + 1) * slice);
    for (std::size_t i = s * slice; i < end; ++i) {
      const std::uint32_t p = part_again(i);
      if (p != parts) put(i, c[p]++, worker);
    }
  });
  return starts;
}

}  // namespace sort_detail

// REQUIRES: n < 2^32, keys < 2^32 - 1.
template <typename KeyOf>
void sort_by_key(std::size_t n, std::uint32_t keys, const KeyOf& key_of, thread_pool& pool,
                 sorted_by_key* sorted) {
  NJ_CHECK(n < UINT32_MAX && keys < UINT32_MAX);
  using sort_detail::kPartBits;
  sorted->order.resize(n);
  sorted->starts.resize(std::size_t{keys} + 1);
  if (keys <= sort_detail::kOnePassKeys) {
    const std::vector<std::uint32_t> starts = sort_detail::place_by_part(
        n, keys,
        [&](std::size_t i, unsigned) {
          const std::uint32_t k = key_of(i);
          return k == sorted_by_key::kDropped ? keys : k;
        },
        pool,
        [&](std::size_t i, std::uint32_t at, unsigned) {
          sorted->order[at] = static_cast<std::uint32_t>(i);
        },
        [&](std::size_t i) {
          const std::uint32_t k = key_of(i);
          return k == sorted_by_key::kDropped ? keys : k;
        });
    std::copy(starts.begin(), starts.end(), sorted->starts.data());
    sorted->order.resize(starts[keys]);
    return;
  }
  const unsigned low_bits = sort_detail::bits_for(keys) - kPartBits;
  const std::uint32_t parts = ((keys - 1) >> low_bits) + 1;
  pod_buffer<std::uint32_t> placed;
  placed.resize(n);
  const std::vector<std::uint32_t> part_starts = sort_detail::place_by_part(
      n, parts,
      [&](std::size_t i, unsigned) {
        const std::uint32_t k = key_of(i);
        return k == sorted_by_key::kDropped ? parts : k >> low_bits;
      },
      pool,
      [&](std::size_t i, std::uint32_t at, unsigned) {
        placed[at] = static_cast<std::uint32_t>(i);
      },
      [&](std::size_t i) {
        const std::uint32_t k = key_of(i);
        return k == sorted_by_key::kDropped ? parts : k >> low_bits;
      });
  sorted->order.resize(part_starts[parts]);
  // Each part on one worker: its keys' counts, then their places.
  pool.run(parts, [&](std::size_t p, unsigned) {
    const std::uint32_t first_key = static_cast<std::uint32_t>(p) << low_bits;
    const std::uint32_t end_key = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(keys, std::uint64_t{first_key} + (1u << low_bits)));
    std::uint32_t* starts = sorted->starts.data() + first_key;
    std::fill(starts, starts + (end_key - first_key), 0u);
    const std::uint32_t begin = part_starts[p], end = part_starts[p + 1];
    for (std::uint32_t j = begin; j < end; ++j) ++starts[key_of(placed[j]) - first_key];
    std::uint32_t at = begin;
    for (std::uint32_t k = 0; k < end_key - first_key; ++k) {
      const std::uint32_t c = starts[k];
      starts[k] = at;
      at += c;
    }
    // Placed with a cursor per key, then the cursors are the ends: the
    // starts are put back from the counts' order.
    std::vector<std::uint32_t> cursor(starts, starts + (end_key - first_key));
    for (std::uint32_t j = begin; j < end; ++j) {
      const std::uint32_t i = placed[j];
      sorted->order[cursor[key_of(i) - first_key]++] = i;
    }
  });
  sorted->starts[keys] = part_starts[parts];
}

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_SORT_BY_KEY_H_
