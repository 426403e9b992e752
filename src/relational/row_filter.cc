#include "relational/row_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "relational/index_build.h"
#include "relational/key.h"
#include "text/plain_lines.h"
#include "util/check.h"
#include "util/cores.h"
#include "util/hash_bits.h"
#include "util/line_allocator.h"
#include "util/pod_buffer.h"

namespace natjoin {

namespace {

// A set of 64-bit hashes: open addressing, probed linearly, at most half
// full. 0 marks an empty slot, so a hash of 0 is kept as 1; the set then
// answers yes for both, which only keeps a row. Most lookups find nothing
// (the filter is kept only where it drops most rows), so a filter of the
// hashes' upper halves (util/hash_bits.h) goes in front of the slots, which
// the lower halves pick.
class hash_set {
 public:
  explicit hash_set(std::size_t most) : bits_(most, 32) {
    std::size_t cap = 16;
    while (cap < 2 * most) cap *= 2;
    slots_.assign_zeros(cap);
    mask_ = cap - 1;
  }

  void insert(std::uint64_t h) {
    h = stored(h);
    bits_.insert(h);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == h) return;
      if (slots_[i] == 0) {
        slots_[i] = h;
        return;
      }
    }
  }
  bool contains(std::uint64_t h) const {
    h = stored(h);
    if (!bits_.may_hold(h)) return false;
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == h) return true;
      if (slots_[i] == 0) return false;
    }
  }
  // Whether the set is small enough to stay in the nearer caches, where
  // asking for its memory ahead only costs time (about a seventh of
  // BM_SieveLines).
  bool cached() const { return slots_.size() <= 4096; }
  // Asks for both the bit and the slot: a set larger than the caches would
  // otherwise cost each hash that passes the bit a miss of its own.
  void prefetch(std::uint64_t h) const {
    h = stored(h);
    bits_.prefetch(h);
    __builtin_prefetch(slots_.data() + (h & mask_));
  }

 private:
  // How h is kept: 0 marks an empty slot.
  static std::uint64_t stored(std::uint64_t h) { return h == 0 ? 1 : h; }

  hash_bits bits_;
  pod_buffer<std::uint64_t> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

// The values of a step's key that come from one table: their places in
// the key (ascending), the positions they are read from in that table's
// rows, and the set of their hashes over the table's rows.
struct key_sets::group {
  std::uint32_t table = 0;
  std::vector<std::uint32_t> at;   // places in the key
  std::vector<std::uint32_t> pos;  // the same values' positions in the table
  std::size_t width = 0;           // values decoded per row: up to the last position
  std::unique_ptr<hash_set> set;
};

namespace {

using group = key_sets::group;

std::vector<group> group_by_table(const chain_plan::step& st) {
  std::vector<group> groups;
  for (std::uint32_t i = 0; i < st.probe.size(); ++i) {
    const value_ref v = st.probe[i];
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const group& x) { return x.table == v.table; });
    if (g == groups.end()) {
      groups.emplace_back();
      g = groups.end() - 1;
      g->table = v.table;
    }
    g->at.push_back(i);
    g->pos.push_back(v.pos);
    g->width = std::max<std::size_t>(g->width, v.pos + 1);
  }
  return groups;
}

// Fills g's set from every row of rows.
void fill_set(row_list_view rows, group* g) {
  g->set = std::make_unique<hash_set>(rows.size());
  line_vector<std::string_view> vals(g->width);
  line_vector<std::string_view> key(g->at.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    decode(rows[r], g->width, vals.data());
    for (std::size_t j = 0; j < g->pos.size(); ++j) key[j] = vals[g->pos[j]];
    g->set->insert(hash_key(key.data(), key.size()));
  }
}

// Checks right rows against the sets. One per thread: each has its own
// scratch space.
class checker {
 public:
  checker(const std::vector<group>& groups, const std::vector<std::uint32_t>& build)
      : groups_(groups), build_(build), key_(build.size()), part_(build.size()) {}

  // Appends to *kept the numbers, less base, of the rows in [lo, hi) that
  // pass every set, ascending. Hashes a block of rows before looking any
  // up, asking for each lookup's slot ahead, so that a set larger than the
  // caches costs misses in parallel rather than one after another.
  [[gnu::flatten]] void keep(row_list_view rows, std::size_t lo, std::size_t hi,
                             std::size_t base, pod_buffer<std::uint32_t>* kept) {
    if (groups_.size() == 1 && build_.size() == 1) {
      keep_one(rows, lo, hi, base, kept);
      return;
    }
    constexpr std::size_t kBlock = 64;
    const std::size_t ng = groups_.size();
    line_vector<std::uint64_t> hashes(kBlock * ng);
    for (std::size_t b = lo; b < hi; b += kBlock) {
      const std::size_t e = std::min(hi, b + kBlock);
      for (std::size_t r = b; r < e; ++r) {
        decode_key(rows[r], build_, key_.data());
        for (std::size_t g = 0; g < ng; ++g) {
          const std::uint64_t h = part_hash(groups_[g]);
          hashes[(r - b) * ng + g] = h;
          groups_[g].set->prefetch(h);
        }
      }
      for (std::size_t r = b; r < e; ++r) {
        bool pass = true;
        for (std::size_t g = 0; g < ng && pass; ++g) {
          pass = groups_[g].set->contains(hashes[(r - b) * ng + g]);
        }
        if (pass) kept->push_back(static_cast<std::uint32_t>(r - base));
      }
    }
  }

  // keep() for a key of one value: the common case, and most of a sieve's
  // time, without the loops over groups and values.
  void keep_one(row_list_view rows, std::size_t lo, std::size_t hi, std::size_t base,
                pod_buffer<std::uint32_t>* kept) {
    constexpr std::size_t kBlock = 64;
    const hash_set& set = *groups_[0].set;
    const std::uint32_t pos = build_[0];
    std::uint64_t hashes[kBlock];
    for (std::size_t b = lo; b < hi; b += kBlock) {
      const std::size_t e = std::min(hi, b + kBlock);
      for (std::size_t r = b; r < e; ++r) {
        row_view row = rows[r];
        std::string_view v;
        for (std::uint32_t k = 0; k <= pos; ++k) {
          if (!row.next(&v)) {
            v = std::string_view();  // a value the row lacks reads as empty
            break;
          }
        }
        const std::uint64_t h = hash_key(&v, 1);
        hashes[r - b] = h;
        set.prefetch(h);
      }
      for (std::size_t r = b; r < e; ++r) {
        if (set.contains(hashes[r - b])) kept->push_back(static_cast<std::uint32_t>(r - base));
      }
    }
  }

  // keep() for plain lines as read (key_sets::keep_lines): each line's key
  // is taken from its text, and its values counted for the tally.
  [[gnu::flatten]] void keep_lines(std::string_view lines, std::uint64_t first_line,
                                   std::size_t expected, width_tally* tally,
                                   pod_buffer<std::uint32_t>* kept) {
    if (groups_.size() == 1 && build_.size() == 1) {
      keep_lines_one(lines, first_line, expected, tally, kept);
      return;
    }
    constexpr std::size_t kBlock = 64;
    const std::size_t nk = build_.size();
    const std::size_t ng = groups_.size();
    line_vector<std::uint64_t> hashes(kBlock * ng);
    std::uint32_t starts[kBlock];
    std::size_t held = 0;
    auto check = [&] {
      for (std::size_t r = 0; r < held; ++r) {
        bool pass = true;
        for (std::size_t g = 0; g < ng && pass; ++g) {
          pass = groups_[g].set->contains(hashes[r * ng + g]);
        }
        if (pass) kept->push_back(starts[r]);
      }
      held = 0;
    };
    std::size_t j = 0;  // the next key value the open line is to give
    std::uint64_t line = first_line;
    split_plain_lines(
        lines.data(), lines.size(), ',',
        [&](std::size_t k, std::string_view v) {
          if (j < nk && k == build_[j]) key_[j++] = v;
        },
        [&](std::size_t start, std::size_t values) {
          for (; j < nk; ++j) key_[j] = std::string_view();  // as decode_key reads a short row
          j = 0;
          if (tally != nullptr && values != expected) [[unlikely]] {
            tally->note(line, values, expected, 1);
          }
          ++line;
          for (std::size_t g = 0; g < ng; ++g) {
            const std::uint64_t h = part_hash(groups_[g]);
            hashes[held * ng + g] = h;
            groups_[g].set->prefetch(h);
          }
          starts[held++] = static_cast<std::uint32_t>(start);
          if (held == kBlock) check();
        });
    check();
  }

  // keep_lines() for a key of one value, as keep_one() is keep()'s.
  void keep_lines_one(std::string_view lines, std::uint64_t first_line, std::size_t expected,
                      width_tally* tally, pod_buffer<std::uint32_t>* kept) {
    if (groups_[0].set->cached()) {
      keep_lines_one<false>(lines, first_line, expected, tally, kept);
    } else {
      keep_lines_one<true>(lines, first_line, expected, tally, kept);
    }
  }
  template <bool kPrefetch>
  [[gnu::flatten]] void keep_lines_one(std::string_view lines, std::uint64_t first_line,
                                       std::size_t expected, width_tally* tally,
                                       pod_buffer<std::uint32_t>* kept) {
    constexpr std::size_t kBlock = 64;
    const hash_set& set = *groups_[0].set;
    const std::size_t pos = build_[0];
    std::uint64_t hashes[kBlock];
    std::uint32_t starts[kBlock];
    std::size_t held = 0;
    // The lines held, their slots asked for, are looked up.
    auto check = [&] {
      for (std::size_t r = 0; r < held; ++r) {
        if (set.contains(hashes[r])) kept->push_back(starts[r]);
      }
      held = 0;
    };
    auto add = [&](std::size_t start, std::string_view key) {
      const std::uint64_t h = hash_key(&key, 1);
      if constexpr (kPrefetch) {
        hashes[held] = h;
        set.prefetch(h);
        starts[held++] = static_cast<std::uint32_t>(start);
        if (held == kBlock) [[unlikely]] check();
      } else {
        if (set.contains(h)) kept->push_back(static_cast<std::uint32_t>(start));
      }
    };
    std::uint64_t line = first_line;
    auto note = [&](std::size_t values) {
      if (tally != nullptr && values != expected) [[unlikely]] {
        tally->note(line, values, expected, 1);
      }
      ++line;
    };
    // Lines shorter than 32 bytes, most of them, are taken from one window
    // of two loads each, their key and their number of values read from
    // the bits of the window's line feeds and separators; a longer line,
    // and the last 32 bytes, are split value by value.
    std::size_t at = 0;
    const std::size_t n = lines.size();
    const char* p = lines.data();
    auto split_one = [&](std::size_t end) {
      std::string_view key;
      std::size_t values = 0;
      split_plain_lines(
          p + at, end + 1 - at, ',',
          [&](std::size_t k, std::string_view v) {
            if (k == pos) key = v;
          },
          [&](std::size_t, std::size_t count) { values = count; });
      note(values);
      add(at, key);
      at = end + 1;
    };
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i comma = _mm_set1_epi8(',');
    while (at + 32 <= n) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 16));
      const std::uint32_t feeds =
          static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, lf))) |
          static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, lf))) << 16;
      if (feeds == 0) {
        const char* e = static_cast<const char*>(std::memchr(p + at, '\n', n - at));
        split_one(static_cast<std::size_t>(e - p));
        continue;
      }
      const unsigned end = static_cast<unsigned>(__builtin_ctz(feeds));
      std::uint32_t seps =
          (static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, comma))) |
           static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, comma))) << 16) &
          ((std::uint32_t{1} << end) - 1);
      // The key runs from just after the pos-th separator (or the line's
      // start) to the next one (or the line's end); a line with fewer
      // values reads it as empty.
      std::size_t k = 0;
      unsigned from = 0;
      for (; k < pos && seps != 0; ++k, seps &= seps - 1) {
        from = static_cast<unsigned>(__builtin_ctz(seps)) + 1;
      }
      std::string_view key;
      if (k == pos) {
        const unsigned to = seps != 0 ? static_cast<unsigned>(__builtin_ctz(seps)) : end;
        key = std::string_view(p + at + from, to - from);
      }
      if (tally != nullptr) {
        std::size_t count = k;  // the separators before the key's start, and then the rest
        for (; seps != 0; seps &= seps - 1) ++count;
        note(count + 1);
      }
      add(at, key);
      at += end + 1;
    }
#endif
    while (at < n) {
      split_one(static_cast<std::size_t>(
          static_cast<const char*>(std::memchr(p + at, '\n', n - at)) - p));
    }
    if constexpr (kPrefetch) check();
  }

  // Whether a row passes every set.
  bool passes(row_view row) {
    decode_key(row, build_, key_.data());
    for (const group& g : groups_) {
      if (!g.set->contains(part_hash(g))) return false;
    }
    return true;
  }

 private:
  // The hash of the key's values that g checks, in key order: the whole
  // key when g has them all.
  std::uint64_t part_hash(const group& g) {
    if (g.at.size() == key_.size()) return hash_key(key_.data(), key_.size());
    for (std::size_t j = 0; j < g.at.size(); ++j) part_[j] = key_[g.at[j]];
    return hash_key(part_.data(), g.at.size());
  }

  const std::vector<group>& groups_;
  const std::vector<std::uint32_t>& build_;
  line_vector<std::string_view> key_;
  line_vector<std::string_view> part_;
};

}  // namespace

key_sets::key_sets(const std::vector<row_list_view>& sources, const chain_plan::step& st)
    : groups_(group_by_table(st)), build_(st.build) {
  NJ_CHECK(!st.probe.empty() && st.build.size() == st.probe.size());
  for (group& g : groups_) {
    NJ_CHECK(g.table < sources.size());
    fill_set(sources[g.table], &g);
  }
}

key_sets::~key_sets() = default;

void key_sets::keep(row_list_view rows, std::size_t lo, std::size_t hi, std::size_t base,
                    pod_buffer<std::uint32_t>* kept) const {
  NJ_CHECK(base <= lo && lo <= hi && hi <= rows.size() && hi - base <= UINT32_MAX);
  checker c(groups_, build_);
  c.keep(rows, lo, hi, base, kept);
}

void key_sets::keep_lines(std::string_view lines, std::uint64_t first_line, std::size_t expected,
                          width_tally* tally, pod_buffer<std::uint32_t>* kept) const {
  NJ_CHECK(lines.size() < UINT32_MAX && (lines.empty() || lines.back() == '\n'));
  checker c(groups_, build_);
  c.keep_lines(lines, first_line, expected, tally, kept);
}

std::size_t key_sets::passing(row_list_view rows, std::size_t n) const {
  NJ_CHECK(n <= rows.size());
  checker c(groups_, build_);
  std::size_t passed = 0;
  for (std::size_t i = 0; i < n; ++i) passed += c.passes(rows[i * rows.size() / n]) ? 1 : 0;
  return passed;
}

std::unique_ptr<row_list> matchable_rows(const std::vector<row_list_view>& sources,
                                         const chain_plan::step& st, row_list_view right,
                                         const filter_rule& rule) {
  NJ_CHECK(!st.probe.empty() && st.build.size() == st.probe.size());
  if (!rule.enabled) return nullptr;
  std::size_t source_rows = 0;
  for (const group& g : group_by_table(st)) {
    NJ_CHECK(g.table < sources.size());
    source_rows += sources[g.table].size();
  }
  // A table's rows bound its distinct values: the sets are small next to
  // the right operand.
  if (rule.source_ratio > 0 && source_rows > right.size() / rule.source_ratio) return nullptr;
  const key_sets sets(sources, st);
  if (rule.max_kept < 1.0 && rule.sample_rows > 0 && !right.empty()) {
    const std::size_t n = std::min(rule.sample_rows, right.size());
    if (static_cast<double>(sets.passing(right, n)) > rule.max_kept * static_cast<double>(n)) {
      return nullptr;
    }
  }
  // The two halves of the rows are checked on a thread each, and the kept
  // rows copied in order once both are done.
  pod_buffer<std::uint32_t> kept[2];
  const std::size_t mid = worth_two_threads(right.size()) ? right.size() / 2 : right.size();
  run_halves(mid, right.size(), [&](int half, std::size_t lo, std::size_t hi) {
    sets.keep(right, lo, hi, 0, &kept[half]);
  });
  auto out = std::make_unique<row_list>();
  std::size_t bytes = 0;
  for (const pod_buffer<std::uint32_t>& k : kept) {
    for (std::size_t i = 0; i < k.size(); ++i) bytes += right[k[i]].bytes().size();
  }
  out->reserve_hint(bytes);
  for (const pod_buffer<std::uint32_t>& k : kept) {
    for (std::size_t i = 0; i < k.size(); ++i) out->push_back(right[k[i]]);
  }
  return out;
}

}  // namespace natjoin
