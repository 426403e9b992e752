#include "relational/key_index.h"

#include <algorithm>
#include <new>

#include "relational/sort_by_key.h"
#include "util/check.h"
#include "util/present_pages.h"

namespace natjoin {

namespace {

// The high bits of the hash that place a row in a part, each part grouped
// by one worker: enough parts for every worker to have several.
constexpr unsigned kPartBits = 8;

// Buckets of 4 bytes each that stay in the cache the probes run in.
constexpr std::size_t kCachedBuckets = std::size_t{1} << 16;

// Buckets of up to this many rows are checked for distinct words first.
constexpr std::uint32_t kFewRows = 4;

unsigned bucket_bits(std::size_t rows) {
  // About one row per bucket: fewer buckets than rows by at most half. A
  // small index, whose buckets stay cached, gets up to eight per row:
  // most keys that a probe does not find then meet an empty bucket, and
  // the probe ends on a branch that it predicts, where a bucket of one
  // or two other keys costs a mispredicted compare each.
  unsigned bits = 0;
  while ((std::size_t{2} << bits) <= rows) ++bits;
  for (int more = 0; more < 3 && (std::size_t{2} << bits) <= kCachedBuckets; ++more) ++bits;
  return bits;
}

// Runs job(part, worker) for every part: on the pool, or on the caller
// for an index of few rows, where waking the workers costs more than the
// rows do (a chain of 100,000 one-row tables builds 100,000 indexes: 4 to
// 11 s of wake-ups on 15 cores, against 0.4 s on the caller).
constexpr std::size_t kPooledRows = 4096;
template <typename Job>
void run_parts(thread_pool& pool, std::size_t rows, std::size_t parts, const Job& job) {
  if (rows >= kPooledRows) {
    pool.run(parts, job);
    return;
  }
  for (std::size_t p = 0; p < parts; ++p) job(p, 0u);
}

}  // namespace

key_index::key_index(row_list_view rows, key_reader key, thread_pool& pool)
    : rows_(rows), key_(std::move(key)), bits_(bucket_bits(rows.size())) {
  NJ_CHECK(key_.size() >= 1);
  if (rows.size() >= UINT32_MAX) throw std::bad_alloc();
  const std::size_t n = rows.size();
  const std::size_t nk = key_.size();
  const unsigned part_bits = std::min(bits_, kPartBits);
  const std::uint32_t parts = std::uint32_t{1} << part_bits;

  // Rows with their key words by part, in row order within each: the rows
  // go to members_, which the parts then reorder in place. The words are
  // worked out once, in row order, by the pass that counts the parts; the
  // hash that places a row is its word's, mixed again where needed.
  pod_buffer<std::uint64_t> by_row, words;
  by_row.resize(n);
  words.resize(n);
  members_.resize(n);
  std::vector<std::vector<std::string_view>> scratch(pool.size(),
                                                     std::vector<std::string_view>(nk));
  const std::vector<std::uint32_t> part_starts = sort_detail::place_by_part(
      n, parts,
      [&](std::size_t i, unsigned worker) {
        std::string_view* k = scratch[worker].data();
        key_.read(rows[i], k);
        const std::uint64_t w = key_word(k, nk);
        by_row[i] = w;
        return part_bits == 0 ? 0u : static_cast<std::uint32_t>(word_hash(w) >> (64 - part_bits));
      },
      pool,
      [&](std::size_t i, std::uint32_t at, unsigned) {
        words[at] = by_row[i];
        members_[at] = static_cast<std::uint32_t>(i);
      },
      [&](std::size_t i) {
        return part_bits == 0
                   ? 0u
                   : static_cast<std::uint32_t>(word_hash(by_row[i]) >> (64 - part_bits));
      });
  by_row = pod_buffer<std::uint64_t>();

  // Each part: its rows by bucket, then by exact key within the bucket.
  const unsigned low_bits = bits_ - part_bits;
  low_bits_ = low_bits;
  const std::size_t buckets_per_part = std::size_t{1} << low_bits;
  buckets_.resize((std::size_t{1} << bits_) + 1);
  groups_.resize(n + 1);
  part_end_.assign(parts, 0);
  // Each worker's scratch, kept from part to part rather than allocated
  // and filled with zeros afresh for every part (bench/RESULTS.md), in
  // cache lines of its own: the vectors' ends change row by row.
  struct alignas(128) part_scratch {
    std::vector<std::uint32_t> count, bucket_of_row, cursor, group_of;
    struct entry {
      std::uint64_t word;
      std::uint32_t row;
    };
    std::vector<entry> by_bucket;
    std::vector<std::string_view> keys, k;  // each local group's key, once read; a row's
    std::vector<std::uint64_t> words_of;    // each local group's word
    std::vector<std::uint32_t> first_row, group_rows;
    std::vector<char> read;  // whether the group's key is in keys
  };
  std::vector<part_scratch> scratches(pool.size());
  run_parts(pool, n, parts, [&](std::size_t p, unsigned worker) {
    const std::uint32_t begin = part_starts[p], end = part_starts[p + 1];
    std::uint32_t* bucket_first = buckets_.data() + p * buckets_per_part;
    group* out = groups_.data() + begin;
    part_end_[p] = begin;
    if (begin == end) {
      std::fill(bucket_first, bucket_first + buckets_per_part, begin);
      return;
    }
    const std::size_t m = end - begin;
    const std::uint64_t low_mask = buckets_per_part - 1;
    auto local_bucket = [&](std::uint64_t word) {
      return low_bits == 0 ? std::size_t{0}
                           : static_cast<std::size_t>((word_hash(word) >> (64 - bits_)) & low_mask);
    };
    part_scratch& sc = scratches[worker];
    // Counting sort by bucket, stable.
    std::vector<std::uint32_t>& count = sc.count;
    count.assign(buckets_per_part + 1, 0);
    std::vector<std::uint32_t>& bucket_of_row = sc.bucket_of_row;
    bucket_of_row.resize(m);
    for (std::uint32_t j = begin; j < end; ++j) {
      const std::size_t b = local_bucket(words[j]);
      bucket_of_row[j - begin] = static_cast<std::uint32_t>(b);
      ++count[b + 1];
    }
    for (std::size_t b = 0; b < buckets_per_part; ++b) count[b + 1] += count[b];
    std::vector<part_scratch::entry>& by_bucket = sc.by_bucket;
    by_bucket.resize(m);
    {
      std::vector<std::uint32_t>& cursor = sc.cursor;
      cursor.assign(count.begin(), count.end() - 1);
      for (std::uint32_t j = begin; j < end; ++j) {
        by_bucket[cursor[bucket_of_row[j - begin]]++] = {words[j], members_[j]};
      }
    }
    // Within a bucket, rows by exact key: most buckets hold one key, and a
    // key's rows keep their order. A row's key is read only when its word
    // is a group's and is not exact: rows of distinct keys, and the keys
    // that words stand for exactly, are grouped without reading their rows.
    std::vector<std::string_view>& keys = sc.keys;
    std::vector<std::uint64_t>& words_of = sc.words_of;
    std::vector<std::uint32_t>&first_row = sc.first_row, &group_rows = sc.group_rows,
    &cursor = sc.cursor;
    std::vector<char>& read = sc.read;
    std::vector<std::uint32_t>& group_of = sc.group_of;
    group_of.resize(m);
    std::vector<std::string_view>& k = sc.k;
    k.resize(nk);
    std::uint32_t at = begin;
    std::size_t made = 0;
    for (std::size_t b = 0; b < buckets_per_part; ++b) {
      bucket_first[b] = begin + static_cast<std::uint32_t>(made);
      const std::uint32_t from = count[b], to = count[b + 1];
      if (from == to) continue;
      // The usual bucket of distinct keys: a few rows whose words all
      // differ, so do their keys, and each row is a group of its own.
      bool distinct = to - from <= kFewRows;
      for (std::uint32_t i = from; distinct && i + 1 < to; ++i) {
        for (std::uint32_t j = i + 1; j < to; ++j)
          distinct &= by_bucket[i].word != by_bucket[j].word;
      }
      if (distinct) {
        for (std::uint32_t j = from; j < to; ++j) {
          out[made++] = group::of(by_bucket[j].word, at);
          members_[at++] = by_bucket[j].row;
        }
        continue;
      }
      words_of.clear();
      first_row.clear();
      group_rows.clear();
      read.clear();
      for (std::uint32_t j = from; j < to; ++j) {
        const std::uint32_t row = by_bucket[j].row;
        const std::uint64_t w = by_bucket[j].word;
        const std::size_t local = words_of.size();
        bool row_read = false;
        std::size_t g = 0;
        for (; g < local; ++g) {
          if (words_of[g] != w) continue;
          if (word_is_exact(w)) break;
          if (!read[g]) {
            keys.resize(std::max(keys.size(), (g + 1) * nk));
            key_.read(rows[first_row[g]], &keys[g * nk]);
            read[g] = 1;
          }
          if (!row_read) {
            key_.read(rows[row], k.data());
            row_read = true;
          }
          if (same_key(&keys[g * nk], k.data(), nk)) break;
        }
        if (g == local) {
          words_of.push_back(w);
          first_row.push_back(row);
          group_rows.push_back(0);
          read.push_back(0);
        }
        ++group_rows[g];
        group_of[j - from] = static_cast<std::uint32_t>(g);
      }
      const std::size_t local = words_of.size();
      cursor.resize(local);
      for (std::size_t g = 0; g < local; ++g) {
        cursor[g] = at;
        out[made++] = group::of(words_of[g], at);
        at += group_rows[g];
      }
      for (std::uint32_t j = from; j < to; ++j) {
        members_[cursor[group_of[j - from]]++] = by_bucket[j].row;
      }
    }
    // The part's last group ends where the part does.
    if (made < m) out[made] = group::of(0, end);
    part_end_[p] = begin + static_cast<std::uint32_t>(made);
    // The part's words are done with: their pages go while the groups
    // grow, rather than all at the end (the build's peak of memory).
    present_pages::give_back(reinterpret_cast<unsigned char*>(words.data() + begin),
                             reinterpret_cast<unsigned char*>(words.data() + end));
  });
  groups_[n] = group::of(0, static_cast<std::uint32_t>(n));
  buckets_[std::size_t{1} << bits_] = static_cast<std::uint32_t>(n);
}

std::uint32_t key_index::find(const std::string_view* key, std::uint64_t word,
                              std::string_view* k) const {
  const std::size_t b = bucket_of(word_hash(word));
  const std::size_t nk = key_.size();
  for (std::uint32_t g = buckets_[b], end = bucket_end(b); g < end; ++g) {
    if (groups_[g].word() != word) continue;
    if (word_is_exact(word)) return g;
    key_.read(rows_[first_row(g)], k);
    if (same_key(k, key, nk)) return g;
  }
  return kNone;
}

pod_buffer<std::uint32_t> key_index::group_of_rows(thread_pool& pool) const {
  pod_buffer<std::uint32_t> of;
  of.resize(members_.size());
  const std::size_t parts = part_end_.size();
  const std::size_t per_part = std::size_t{1} << (bits_ - std::min(bits_, kPartBits));
  run_parts(pool, members_.size(), parts, [&](std::size_t p, unsigned) {
    // The part's first group is where its first bucket's groups begin.
    const std::uint32_t first = buckets_[p * per_part];
    for (std::uint32_t g = first; g < part_end_[p]; ++g) {
      for (std::uint32_t r = groups_[g].begin; r < groups_[g + 1].begin; ++r) of[members_[r]] = g;
    }
  });
  return of;
}

}  // namespace natjoin
