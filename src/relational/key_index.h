// The index of one table on some of its values: the table's rows grouped by
// key, each group's rows in ascending row order, found by the key's hash.
//
// The build hashes every row's key, places the rows by the hash's high
// bits (the first pass of sort_by_key.h), and then, one part of the hash
// space per worker, puts the rows of each bucket side by side by exact
// key: a group is a key and its rows. A key's rows are one stretch of
// members(), whatever the key: text or number, one row or millions.
//
// Group numbers are below group_bound() but not all of them name a group:
// the groups of a part are numbered from the part's first row on, so that
// each part numbers its own without waiting for the others.
//
// find() compares a key's word (key.h) with the words of the groups of its
// bucket: an exact word settles it, and an inexact one is checked against
// the group's first row, so the answer is exact whatever the hash does.
#ifndef NATJOIN_RELATIONAL_KEY_INDEX_H_
#define NATJOIN_RELATIONAL_KEY_INDEX_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "relational/key.h"
#include "util/check.h"
#include "util/pod_buffer.h"
#include "util/thread_pool.h"

namespace natjoin {

// A stretch of row numbers, ascending.
struct row_span {
  const std::uint32_t* begin = nullptr;
  const std::uint32_t* end = nullptr;
  std::size_t size() const { return static_cast<std::size_t>(end - begin); }
};

class key_index {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Groups rows by their values at `key` (read by its key_reader).
  // REQUIRES: key.size() >= 1, rows.size() < 2^32 - 1.
  key_index(row_list_view rows, key_reader key, thread_pool& pool);

  // Every group number is below this.
  std::uint32_t group_bound() const { return static_cast<std::uint32_t>(groups_.size()) - 1; }
  const key_reader& key() const { return key_; }

  // The group whose key is key[0, key().size()), or kNone; scratch has
  // room for key().size() values.
  // REQUIRES: word == key_word(key, key().size()).
  std::uint32_t find(const std::string_view* key, std::uint64_t word,
                     std::string_view* scratch) const;
  // find() for the keys of rows [begin, end) of `probe`, read by
  // probe_key: found(i, group) for each row i, in order; with `only`, for
  // the rows whose bit is set in it (bit i of only[i / 64]). Keys are looked
  // up a batch at a time, each step of the lookups of a batch asking for
  // the memory the next step reads before any of them reads it: most of a
  // lookup is waiting for memory, and the batch waits once for all of its
  // keys. found() may read members(group) while the group is in cache.
  // REQUIRES: probe_key.size() == key().size().
  template <typename Found>
  void find_rows(row_list_view probe, const key_reader& probe_key, std::size_t begin,
                 std::size_t end, const Found& found, const std::uint64_t* only = nullptr) const;

  // The rows of group g. REQUIRES: g names a group.
  row_span members(std::uint32_t g) const {
    return {members_.data() + groups_[g].begin, members_.data() + groups_[g + 1].begin};
  }
  // Group g's size, its first row and where its rows start in members(),
  // read from the group alone. REQUIRES: g names a group.
  std::uint32_t group_size(std::uint32_t g) const {
    return groups_[g + 1].begin - groups_[g].begin;
  }
  std::uint32_t first_row(std::uint32_t g) const { return members_[groups_[g].begin]; }
  std::uint32_t members_at(std::uint32_t g) const { return groups_[g].begin; }

  // The members themselves, taken out of the index, which then finds
  // nothing.
  pod_buffer<std::uint32_t> release_members() { return std::move(members_); }

  // Every row's group, by row number (a group number is in every row's
  // entry).
  pod_buffer<std::uint32_t> group_of_rows(thread_pool& pool) const;

  std::size_t memory_bytes() const {
    return members_.size() * 4 + groups_.size() * sizeof(group) + buckets_.size() * 4;
  }

 private:
  // 12 bytes, not 16: a table of distinct keys has a group per row, the
  // index's largest array.
  struct group {
    std::uint32_t word_low, word_high;  // its key's word
    std::uint32_t begin;                // where its rows start in members_
    std::uint64_t word() const { return std::uint64_t{word_high} << 32 | word_low; }
    static group of(std::uint64_t word, std::uint32_t begin) {
      return {static_cast<std::uint32_t>(word), static_cast<std::uint32_t>(word >> 32), begin};
    }
  };
  std::size_t bucket_of(std::uint64_t hash) const {
    return bits_ == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - bits_));
  }
  // The groups of bucket b: [first, end).
  std::uint32_t bucket_end(std::size_t b) const {
    return std::min(buckets_[b + 1], part_end_[b >> low_bits_]);
  }

  row_list_view rows_;
  key_reader key_;
  unsigned bits_ = 0;                  // buckets_ has 2^bits_ + 1 entries
  pod_buffer<std::uint32_t> members_;  // rows, group after group
  // Part by part, each part's groups from its first row's place on, then
  // an entry past them whose begin is the part's end.
  pod_buffer<group> groups_;
  std::vector<std::uint32_t> part_end_;  // per part, the end of its groups
  unsigned low_bits_ = 0;                // bucket bits below the part's
  pod_buffer<std::uint32_t> buckets_;    // each bucket's first group
};

template <typename Found>
void key_index::find_rows(row_list_view probe, const key_reader& probe_key, std::size_t begin,
                          std::size_t end, const Found& found, const std::uint64_t* only) const {
  NJ_CHECK(probe_key.size() == key_.size());
  constexpr std::size_t kBatch = 16;
  const std::size_t nk = key_.size();
  // Keys of many values go in smaller batches: a batch's keys stay within
  // about 1,024 values (16 KiB), whatever the key's width.
  const std::size_t batch = std::clamp<std::size_t>(1024 / nk, 1, kBatch);
  std::vector<std::string_view> keys(batch * nk), scratch(nk);
  std::uint64_t word[kBatch];
  std::size_t bucket[kBatch];
  std::uint32_t candidate[kBatch];
  std::size_t row[kBatch];
  for (std::size_t at = begin; at < end;) {
    std::size_t m = 0;
    for (; m < batch && at < end; ++at) {
      if (only == nullptr || (only[at / 64] >> (at % 64) & 1) != 0) row[m++] = at;
    }
    bool inexact = false;
    for (std::size_t j = 0; j < m; ++j) {
      probe_key.read(probe[row[j]], &keys[j * nk]);
      word[j] = key_word(&keys[j * nk], nk);
      inexact |= !word_is_exact(word[j]);
      bucket[j] = bucket_of(word_hash(word[j]));
      __builtin_prefetch(&buckets_[bucket[j]]);
    }
    for (std::size_t j = 0; j < m; ++j) __builtin_prefetch(&groups_[buckets_[bucket[j]]]);
    // The first group of the bucket with the key's word: almost always the
    // key's group, or none. Only an inexact word needs the group's row.
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t b = bucket[j];
      candidate[j] = kNone;
      for (std::uint32_t g = buckets_[b], e = bucket_end(b); g < e; ++g) {
        if (groups_[g].word() == word[j]) {
          candidate[j] = g;
          __builtin_prefetch(&members_[groups_[g].begin]);
          break;
        }
      }
    }
    if (inexact) {
      for (std::size_t j = 0; j < m; ++j) {
        if (candidate[j] != kNone && !word_is_exact(word[j])) {
          rows_.prefetch_offset(first_row(candidate[j]));
        }
      }
      for (std::size_t j = 0; j < m; ++j) {
        if (candidate[j] != kNone && !word_is_exact(word[j])) {
          rows_.prefetch_row(first_row(candidate[j]));
        }
      }
    }
    for (std::size_t j = 0; j < m; ++j) {
      std::uint32_t g = candidate[j];
      if (g != kNone && !word_is_exact(word[j])) {
        key_.read(rows_[first_row(g)], scratch.data());
        // A group of another key with the same word: the rest of the
        // bucket decides.
        if (!same_key(scratch.data(), &keys[j * nk], nk)) {
          g = find(&keys[j * nk], word[j], scratch.data());
        }
      }
      found(row[j], g);
    }
  }
}

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_KEY_INDEX_H_
