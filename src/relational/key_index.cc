#include "relational/key_index.h"

#include <algorithm>
#include <new>

#include "relational/sort_by_key.h"
#include "util/check.h"

namespace natjoin {

namespace {

// The high bits of the hash that place a row in a part, each part grouped
// by one worker: enough parts for every worker to have several.
constexpr unsigned kPartBits = 8;

unsigned bucket_bits(std::size_t rows) {
  // About one row per bucket: fewer buckets than rows by at most half.
  unsigned bits = 0;
  while ((std::size_t{2} << bits) <= rows) ++bits;
  return bits;
}

}  // namespace

key_index::key_index(row_list_view rows, key_reader key, thread_pool& pool)
    : rows_(rows), key_(std::move(key)), bits_(bucket_bits(rows.size())) {
  NJ_CHECK(key_.size() >= 1);
  if (rows.size() >= UINT32_MAX) throw std::bad_alloc();
  const std::size_t n = rows.size();
  const std::size_t nk = key_.size();
  pod_buffer<std::uint64_t> hashes;
  hashes.resize(n);
  const std::size_t slices = pool.units_for(n, 4096);
  const std::size_t slice = n == 0 ? 0 : (n + slices - 1) / slices;
  pool.run(slices, [&](std::size_t s, unsigned) {
    std::vector<std::string_view> k(nk);
    const std::size_t end = std::min(n, (s + 1) * slice);
    for (std::size_t i = s * slice; i < end; ++i) {
      key_.read(rows[i], k.data());
      hashes[i] = hash_key(k.data(), nk);
    }
  });

  // Rows with their hashes by part, in row order within each.
  const unsigned part_bits = std::min(bits_, kPartBits);
  const std::uint32_t parts = std::uint32_t{1} << part_bits;
  struct entry {
    std::uint64_t hash;
    std::uint32_t row;
  };
  pod_buffer<entry> placed;
  placed.resize(n);
  const std::vector<std::uint32_t> part_starts = sort_detail::place_by_part(
      n, parts,
      [&](std::size_t i) {
        return part_bits == 0 ? 0u : static_cast<std::uint32_t>(hashes[i] >> (64 - part_bits));
      },
      pool,
      [&](std::size_t i, std::uint32_t at) { placed[at] = {hashes[i], static_cast<std::uint32_t>(i)}; });
  hashes = pod_buffer<std::uint64_t>();
  members_.resize(n);

  // Each part: its rows by bucket, then by exact key within the bucket.
  // The part's groups are numbered from 0 here and moved to their place
  // in groups_ below.
  const unsigned low_bits = bits_ - part_bits;
  const std::size_t buckets_per_part = std::size_t{1} << low_bits;
  buckets_.resize((std::size_t{1} << bits_) + 1);
  std::vector<std::vector<group>> part_groups(parts);
  pool.run(parts, [&](std::size_t p, unsigned) {
    const std::uint32_t begin = part_starts[p], end = part_starts[p + 1];
    std::uint32_t* bucket_first = buckets_.data() + p * buckets_per_part;
    std::vector<group>& out = part_groups[p];
    if (begin == end) {
      std::fill(bucket_first, bucket_first + buckets_per_part, 0u);
      return;
    }
    const std::size_t m = end - begin;
    const std::uint64_t low_mask = buckets_per_part - 1;
    auto local_bucket = [&](std::uint64_t hash) {
      return low_bits == 0 ? std::size_t{0}
                           : static_cast<std::size_t>((hash >> (64 - bits_)) & low_mask);
    };
    // Counting sort by bucket, stable.
    std::vector<std::uint32_t> count(buckets_per_part + 1, 0);
    for (std::uint32_t j = begin; j < end; ++j) ++count[local_bucket(placed[j].hash) + 1];
    for (std::size_t b = 0; b < buckets_per_part; ++b) count[b + 1] += count[b];
    std::vector<entry> by_bucket(m);
    {
      std::vector<std::uint32_t> cursor(count.begin(), count.end() - 1);
      for (std::uint32_t j = begin; j < end; ++j) {
        by_bucket[cursor[local_bucket(placed[j].hash)]++] = placed[j];
      }
    }
    // Within a bucket, rows by exact key: most buckets hold one key, and a
    // key's rows keep their order. A row's key is read only when its hash
    // is a group's: rows of distinct keys are grouped by their hashes
    // alone, without the memory reads of their rows.
    std::vector<std::string_view> keys;    // each local group's key, once read
    std::vector<std::uint64_t> hashes_of;  // each local group's hash
    std::vector<std::uint32_t> first_row, group_rows, cursor;
    std::vector<char> read;                // whether the group's key is in keys
    std::vector<std::uint32_t> group_of(m);
    std::vector<std::string_view> k(nk);
    std::uint32_t at = begin;
    for (std::size_t b = 0; b < buckets_per_part; ++b) {
      bucket_first[b] = static_cast<std::uint32_t>(out.size());
      const std::uint32_t from = count[b], to = count[b + 1];
      if (from == to) continue;
      hashes_of.clear();
      first_row.clear();
      group_rows.clear();
      read.clear();
      for (std::uint32_t j = from; j < to; ++j) {
        const std::uint32_t row = by_bucket[j].row;
        const std::uint64_t h = by_bucket[j].hash;
        const std::size_t local = hashes_of.size();
        bool row_read = false;
        std::size_t g = 0;
        for (; g < local; ++g) {
          if (hashes_of[g] != h) continue;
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
          hashes_of.push_back(h);
          first_row.push_back(row);
          group_rows.push_back(0);
          read.push_back(0);
        }
        ++group_rows[g];
        group_of[j - from] = static_cast<std::uint32_t>(g);
      }
      const std::size_t local = hashes_of.size();
      cursor.resize(local);
      for (std::size_t g = 0; g < local; ++g) {
        cursor[g] = at;
        out.push_back({static_cast<std::uint32_t>(hashes_of[g]), at, first_row[g]});
        at += group_rows[g];
      }
      for (std::uint32_t j = from; j < to; ++j) {
        members_[cursor[group_of[j - from]]++] = by_bucket[j].row;
      }
    }
  });
  placed = pod_buffer<entry>();

  // The parts' groups in part order, numbered from each part's first.
  std::vector<std::uint32_t> first(parts + 1, 0);
  for (std::uint32_t p = 0; p < parts; ++p) {
    first[p + 1] = first[p] + static_cast<std::uint32_t>(part_groups[p].size());
  }
  groups_.resize(std::size_t{first[parts]} + 1);
  pool.run(parts, [&](std::size_t p, unsigned) {
    group* g = groups_.data() + first[p];
    std::copy(part_groups[p].begin(), part_groups[p].end(), g);
    std::uint32_t* bucket_first = buckets_.data() + p * buckets_per_part;
    for (std::size_t b = 0; b < buckets_per_part; ++b) bucket_first[b] += first[p];
    std::vector<group>().swap(part_groups[p]);
  });
  groups_[first[parts]] = {0, static_cast<std::uint32_t>(n), 0};
  buckets_[std::size_t{1} << bits_] = first[parts];
}

std::uint32_t key_index::find(const std::string_view* key, std::uint64_t hash,
                              std::string_view* k) const {
  const std::size_t b = bucket_of(hash);
  const std::uint32_t tag = static_cast<std::uint32_t>(hash);
  const std::size_t nk = key_.size();
  for (std::uint32_t g = buckets_[b], end = buckets_[b + 1]; g < end; ++g) {
    if (groups_[g].tag != tag) continue;
    key_.read(rows_[groups_[g].first], k);
    if (same_key(k, key, nk)) return g;
  }
  return kNone;
}

void key_index::find_rows(row_list_view probe, const key_reader& probe_key, std::size_t begin,
                          std::size_t end, std::uint32_t* out) const {
  NJ_CHECK(probe_key.size() == key_.size());
  constexpr std::size_t kBatch = 16;
  const std::size_t nk = key_.size();
  std::vector<std::string_view> keys(kBatch * nk), scratch(nk);
  std::uint64_t hash[kBatch];
  std::uint32_t candidate[kBatch];
  for (std::size_t at = begin; at < end; at += kBatch) {
    const std::size_t m = std::min(kBatch, end - at);
    for (std::size_t j = 0; j < m; ++j) {
      probe_key.read(probe[at + j], &keys[j * nk]);
      hash[j] = hash_key(&keys[j * nk], nk);
      __builtin_prefetch(&buckets_[bucket_of(hash[j])]);
    }
    for (std::size_t j = 0; j < m; ++j) {
      __builtin_prefetch(&groups_[buckets_[bucket_of(hash[j])]]);
    }
    // The first group of the bucket with the key's tag: almost always the
    // key's group, or none.
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t b = bucket_of(hash[j]);
      const std::uint32_t tag = static_cast<std::uint32_t>(hash[j]);
      candidate[j] = kNone;
      for (std::uint32_t g = buckets_[b], e = buckets_[b + 1]; g < e; ++g) {
        if (groups_[g].tag == tag) {
          candidate[j] = g;
          rows_.prefetch_offset(groups_[g].first);
          break;
        }
      }
    }
    for (std::size_t j = 0; j < m; ++j) {
      if (candidate[j] != kNone) rows_.prefetch_row(groups_[candidate[j]].first);
    }
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint32_t g = candidate[j];
      if (g != kNone) {
        key_.read(rows_[groups_[g].first], scratch.data());
        if (same_key(scratch.data(), &keys[j * nk], nk)) {
          out[at - begin + j] = g;
          continue;
        }
      }
      out[at - begin + j] = g == kNone ? kNone : find(&keys[j * nk], hash[j], scratch.data());
    }
  }
}

pod_buffer<std::uint32_t> key_index::group_of_rows(thread_pool& pool) const {
  pod_buffer<std::uint32_t> of;
  of.resize(members_.size());
  const std::uint32_t g_count = groups();
  const std::size_t units = pool.units_for(g_count, 4096);
  const std::size_t per = units == 0 ? 0 : (g_count + units - 1) / units;
  pool.run(units, [&](std::size_t u, unsigned) {
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(g_count, (u + 1) * per));
    for (std::uint32_t g = static_cast<std::uint32_t>(u * per); g < end; ++g) {
      for (const std::uint32_t* r = members_.data() + groups_[g].begin;
           r != members_.data() + groups_[g + 1].begin; ++r) {
        of[*r] = g;
      }
    }
  });
  return of;
}

}  // namespace natjoin
