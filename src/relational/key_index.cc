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

  // Rows by part, in row order within each.
  const unsigned part_bits = std::min(bits_, kPartBits);
  const std::uint32_t parts = std::uint32_t{1} << part_bits;
  sorted_by_key placed;
  sort_by_key(
      n, parts,
      [&](std::size_t i) {
        return part_bits == 0 ? 0u : static_cast<std::uint32_t>(hashes[i] >> (64 - part_bits));
      },
      pool, &placed);
  members_ = std::move(placed.order);

  // Each part: its rows by bucket, then by exact key within the bucket.
  // The part's groups are numbered from 0 here and moved to their place
  // in groups_ below.
  const unsigned low_bits = bits_ - part_bits;
  const std::size_t buckets_per_part = std::size_t{1} << low_bits;
  buckets_.resize((std::size_t{1} << bits_) + 1);
  std::vector<std::vector<group>> part_groups(parts);
  pool.run(parts, [&](std::size_t p, unsigned) {
    const std::uint32_t begin = placed.starts[p], end = placed.starts[p + 1];
    std::uint32_t* bucket_first = buckets_.data() + p * buckets_per_part;
    std::vector<group>& out = part_groups[p];
    if (begin == end) {
      std::fill(bucket_first, bucket_first + buckets_per_part, 0u);
      return;
    }
    const std::size_t m = end - begin;
    const std::uint64_t low_mask = buckets_per_part - 1;
    auto local_bucket = [&](std::uint32_t row) {
      return low_bits == 0 ? std::size_t{0}
                           : static_cast<std::size_t>((hashes[row] >> (64 - bits_)) & low_mask);
    };
    // Counting sort by bucket, stable.
    std::vector<std::uint32_t> count(buckets_per_part + 1, 0);
    for (std::uint32_t j = begin; j < end; ++j) ++count[local_bucket(members_[j]) + 1];
    for (std::size_t b = 0; b < buckets_per_part; ++b) count[b + 1] += count[b];
    std::vector<std::uint32_t> by_bucket(m);
    {
      std::vector<std::uint32_t> cursor(count.begin(), count.end() - 1);
      for (std::uint32_t j = begin; j < end; ++j) {
        const std::uint32_t row = members_[j];
        by_bucket[cursor[local_bucket(row)]++] = row;
      }
    }
    // Within a bucket, rows by exact key: most buckets hold one key, and a
    // key's rows keep their order.
    std::vector<std::string_view> keys;   // each local group's key
    std::vector<std::uint64_t> hashes_of; // and its hash
    std::vector<std::uint32_t> group_rows;
    std::vector<std::uint32_t> group_of(m);
    std::vector<std::string_view> k(nk);
    std::uint32_t at = begin;
    for (std::size_t b = 0; b < buckets_per_part; ++b) {
      bucket_first[b] = static_cast<std::uint32_t>(out.size());
      const std::uint32_t from = count[b], to = count[b + 1];
      if (from == to) continue;
      keys.clear();
      hashes_of.clear();
      group_rows.clear();
      for (std::uint32_t j = from; j < to; ++j) {
        const std::uint32_t row = by_bucket[j];
        const std::uint64_t h = hashes[row];
        key_.read(rows[row], k.data());
        std::size_t g = 0;
        const std::size_t local = hashes_of.size();
        for (; g < local; ++g) {
          if (hashes_of[g] == h && same_key(&keys[g * nk], k.data(), nk)) break;
        }
        if (g == local) {
          hashes_of.push_back(h);
          keys.insert(keys.end(), k.begin(), k.end());
          group_rows.push_back(0);
        }
        ++group_rows[g];
        group_of[j - from] = static_cast<std::uint32_t>(g);
      }
      const std::size_t local = hashes_of.size();
      std::vector<std::uint32_t> cursor(local);
      for (std::size_t g = 0; g < local; ++g) {
        cursor[g] = at;
        out.push_back({static_cast<std::uint32_t>(hashes_of[g]), at});
        at += group_rows[g];
      }
      for (std::uint32_t j = from; j < to; ++j) members_[cursor[group_of[j - from]]++] = by_bucket[j];
    }
  });
  hashes = pod_buffer<std::uint64_t>();

  // The parts' groups in part order, numbered from each part's first.
  std::vector<std::uint32_t> first(parts + 1, 0);
  for (std::uint32_t p = 0; p < parts; ++p) {
    first[p + 1] = first[p] + static_cast<std::uint32_t>(part_groups[p].size());
  }
  groups_.resize(std::size_t{first[parts]} + 1);
  pool.run(parts, [&](std::size_t p, unsigned) {
    std::copy(part_groups[p].begin(), part_groups[p].end(), groups_.data() + first[p]);
    std::uint32_t* bucket_first = buckets_.data() + p * buckets_per_part;
    for (std::size_t b = 0; b < buckets_per_part; ++b) bucket_first[b] += first[p];
    std::vector<group>().swap(part_groups[p]);
  });
  groups_[first[parts]] = {0, static_cast<std::uint32_t>(n)};
  buckets_[std::size_t{1} << bits_] = first[parts];
}

std::uint32_t key_index::find(const std::string_view* key, std::uint64_t hash,
                              std::string_view* k) const {
  const std::size_t b = bucket_of(hash);
  const std::uint32_t tag = static_cast<std::uint32_t>(hash);
  const std::size_t nk = key_.size();
  for (std::uint32_t g = buckets_[b], end = buckets_[b + 1]; g < end; ++g) {
    if (groups_[g].tag != tag) continue;
    key_.read(rows_[members_[groups_[g].begin]], k);
    if (same_key(k, key, nk)) return g;
  }
  return kNone;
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
