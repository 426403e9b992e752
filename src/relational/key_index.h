// The index of one table on some of its values: the table's rows grouped by
// key, each group's rows in ascending row order, found by the key's hash.
//
// The build hashes every row's key, places the rows by the hash's high
// bits (sort_by_key.h), and then, one part of the hash space per worker,
// puts the rows of each bucket side by side by exact key: a group is a key
// and its rows. Groups are numbered in hash order, and their rows follow
// one another in members(), so a key's rows are one stretch of memory
// whatever the key: text or number, one row or millions.
//
// find() compares a key with the first row of each group of its bucket
// whose hash tag matches: exact, whatever the hash does.
#ifndef NATJOIN_RELATIONAL_KEY_INDEX_H_
#define NATJOIN_RELATIONAL_KEY_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "relational/key.h"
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

  std::uint32_t groups() const { return static_cast<std::uint32_t>(groups_.size()) - 1; }
  const key_reader& key() const { return key_; }

  // The group whose key is key[0, key().size()), or kNone; scratch has
  // room for key().size() values.
  // REQUIRES: hash == hash_key(key, key().size()).
  std::uint32_t find(const std::string_view* key, std::uint64_t hash,
                     std::string_view* scratch) const;
  // find() for the keys of rows [begin, end) of `probe`, read by
  // probe_key, into out[0, end - begin). Keys are looked up a batch at a
  // time, each step of the lookups of a batch asking for the memory the
  // next step reads before any of them reads it: most of a lookup is
  // waiting for memory, and the batch waits once for all of its keys.
  // REQUIRES: probe_key.size() == key().size().
  void find_rows(row_list_view probe, const key_reader& probe_key, std::size_t begin,
                 std::size_t end, std::uint32_t* out) const;

  // The rows of group g. REQUIRES: g < groups().
  row_span members(std::uint32_t g) const {
    return {members_.data() + groups_[g].begin, members_.data() + groups_[g + 1].begin};
  }

  // Where members() point into: a group's rows are members_data() + k for
  // k from its first offset on.
  const std::uint32_t* members_data() const { return members_.data(); }

  // Every row's group, by row number.
  pod_buffer<std::uint32_t> group_of_rows(thread_pool& pool) const;

  std::size_t memory_bytes() const {
    return members_.size() * 4 + groups_.size() * sizeof(group) + buckets_.size() * 4;
  }

 private:
  struct group {
    std::uint32_t tag;    // the hash's low 32 bits
    std::uint32_t begin;  // its first row in members_
    std::uint32_t first;  // that row, which find() compares with
  };
  std::size_t bucket_of(std::uint64_t hash) const {
    return bits_ == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - bits_));
  }

  row_list_view rows_;
  key_reader key_;
  unsigned bits_ = 0;                  // buckets_ has 2^bits_ + 1 entries
  pod_buffer<std::uint32_t> members_;  // rows, group after group
  pod_buffer<group> groups_;           // and one past the last, at members_' end
  pod_buffer<std::uint32_t> buckets_;  // each bucket's first group
};

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_KEY_INDEX_H_
