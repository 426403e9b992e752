// The batched walk of a chain: the tuples in the same left-row-major order
// as the depth-first walk, with the lookups of a batch of tuples issued
// together. It runs chains of up to kMaxBatchedChain tables whose tables fit
// 32-bit row numbers: the common short chains, where the batches pay off.
// Several walks may run over one setup at once, each over its own range of
// table 0's rows (the two-core writer runs two).
#ifndef NATJOIN_RELATIONAL_BATCHED_WALK_H_
#define NATJOIN_RELATIONAL_BATCHED_WALK_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "relational/chain_setup.h"
#include "relational/key.h"
#include "relational/key_index.h"
#include "util/check.h"
#include "util/hash_bits.h"
#include "util/line_allocator.h"

namespace natjoin {

// Longer chains take the depth-first walk, whose memory does not grow with
// the chain's length times the batch size.
constexpr std::size_t kMaxBatchedChain = 64;

// The same enumeration as depth_first_walk (depth_first_walk.h), a batch of tuples at a time: the
// lookups of a whole batch are issued together, so that the memory they
// touch (hash slots, row offsets, row bytes) arrives in parallel instead of
// one miss after another. Level s holds a batch of tuples of s rows (one
// from each of tables 0..s-1) and expands it, tuple by tuple and each
// tuple's matches in row order, into the batch of level s + 1; a full batch
// is handed down at once and the expansion goes on when it comes back, so
// the tuples still reach emit() in left-row-major order. A tuple carries
// its rows' decoded values along, so that each row is decoded once, when
// it joins the tuple, however many probes and result rows read it.
// Recursion-free; memory is a few batches per level.
class batched_walk {
 public:
  static constexpr std::size_t kBatch = 256;
  // An index whose slots, links and rows take at most this many bytes is
  // taken to stay in a core's caches while a walk probes it.
  static constexpr std::size_t kCachedIndex = std::size_t{256} << 10;

  // Table 0's rows are probed as they are loaded where table 1's index
  // takes at most cached_index bytes (tests set it to take either path).
  explicit batched_walk(const chain_setup& setup, std::size_t cached_index = kCachedIndex)
      : rows_(setup.views), plan_(setup.plan), n_(setup.n), values_read_(setup.values_read) {
    // Table t's values follow those of tables 0..t-1 in a tuple's values.
    first_.assign(n_ + 1, 0);
    for (std::size_t t = 0; t < n_; ++t) first_[t + 1] = first_[t] + values_read_[t];
    // Wide tuples make smaller batches: all levels' values together stay
    // within kValueBudget.
    std::size_t per_tuple = 0;
    for (std::size_t s = 1; s < n_; ++s) per_tuple += first_[s];
    batch_ = kBatch;
    if (per_tuple > 0) batch_ = std::clamp<std::size_t>(kValueBudget / per_tuple, kMinBatch, kBatch);
    level_.resize(n_);
    for (std::size_t s = 1; s < n_; ++s) {
      level_[s].values.resize(batch_ * first_[s]);
      level_[s].bytes.resize(batch_);
    }
    NJ_CHECK(n_ <= kMaxBatchedChain && chain_setup::fits_row_numbers(setup.tables));
    index_.resize(n_);
    by_position_.assign(n_, 0);
    for (std::size_t s = 1; s < n_; ++s) {
      index_[s] = setup.index[s].get();
      by_position_[s] = index_[s] != nullptr && index_[s]->positional();
    }
    scratch_.resize(setup.probe_width);
    current_.resize(first_[n_]);
    // An index that sits in the caches needs no lookups issued ahead: table
    // 0's rows are probed as they are loaded, and only those with a match
    // join the batch, the rest having been decoded and hashed but never
    // stored, prefetched or looked at again (a large table joined to a
    // small one, bench/shapes.py's large-first; guarded by
    // BM_WriteChainRows_SmallRight).
    sift_first_ = n_ >= 2 && index_[1] != nullptr && index_[1]->footprint() <= cached_index;
    if (sift_first_) {
      for (const value_ref v : plan_.steps[0].probe) NJ_CHECK(v.table == 0);
      level_[1].heads.resize(batch_);
      first_key_.resize(plan_.steps[0].probe.size());
      // Table 0 being large and table 1 small, most of table 0's rows find
      // no match: a filter of table 1's keys turns nearly all of them away
      // before a probe (guarded by BM_WriteChainRows_SmallRight).
      first_bits_ = index_[1]->key_bits();
    }
  }

  // Calls emit() for every result tuple that starts with rows [first, end)
  // of table 0, in order; stops when it returns false. emit reads the
  // values through value(). REQUIRES: first <= end <= table 0's rows.
  template <typename Emit>
  void run(std::size_t first, std::size_t end, Emit&& emit) {
    NJ_CHECK(first <= end && end <= rows_[0].size());
    std::size_t next0 = first;
    // Loads the next batch of table 0's rows and finds their first matches.
    auto load_first = [&] {
      level& l = level_[1];
      l.count = 0;
      if (sift_first_) {
        next0 = load_sifted(next0, end);
        start_level(1);
        return l.count > 0;
      }
      for (; next0 < end && l.count < batch_; ++next0) {
        l.bytes[l.count] = decode_row(0, next0, l.values.data() + l.count * first_[1]);
        ++l.count;
      }
      if (l.count == 0) return false;
      prepare(1);
      return true;
    };
    if (n_ < 2 || !load_first()) return;
    std::size_t s = 1;
    for (;;) {
      if (s + 1 == n_) {
        // The last join: its matches are emitted as they are found.
        if (!emit_last(s, emit)) return;
      } else {
        expand(s);
        if (level_[s + 1].count > 0) {
          ++s;
          prepare(s);
          continue;
        }
      }
      if (s == 1) {
        if (!load_first()) return;
        continue;
      }
      // Level s is exhausted: its tuples are spent.
      level_[s].count = 0;
      --s;
    }
  }

  std::string_view value(value_ref v) const { return current_[first_[v.table] + v.pos]; }
  std::size_t tuple_bytes() const { return current_bytes_; }

 private:
  // Per engine, the string views all levels hold (16 bytes each).
  static constexpr std::size_t kValueBudget = std::size_t{1} << 16;
  static constexpr std::size_t kMinBatch = 16;

  struct level {
    std::size_t count = 0;              // tuples held
    line_vector<std::string_view> values;    // first_[s] per tuple
    line_vector<std::size_t> bytes;     // the text bytes of each tuple's rows
    line_vector<std::uint32_t> heads;   // first match of each tuple in table s
    line_vector<std::uint64_t> hashes;
    line_vector<std::string_view> keys;      // probe values, per tuple
    std::size_t pos = 0;                // the tuple being expanded
    std::uint32_t cur = kNoRow;         // its next match
  };

  // Decodes the values of row r of table t (a handle where the table is
  // indexed) that the chain reads into out; returns their bytes.
  std::size_t decode_row(std::size_t t, std::uint64_t r, std::string_view* out) const {
    return by_position_[t] ? decode_row_as<true>(t, r, out) : decode_row_as<false>(t, r, out);
  }
  // The same, r being a byte position when kByPosition, else a row number.
  template <bool kByPosition>
  std::size_t decode_row_as(std::size_t t, std::uint64_t r, std::string_view* out) const {
    return decode(named_row(rows_[t], kByPosition, static_cast<std::uint32_t>(r)), values_read_[t], out);
  }

  // Fills level 1 from table 0's rows [r, end), up to a batch, with the rows
  // that have a match, and their first matches; returns the row after the
  // last one loaded. REQUIRES: sift_first_.
  std::size_t load_sifted(std::size_t r, std::size_t end) {
    return first_key_.size() == 1 ? load_sifted_as<true>(r, end) : load_sifted_as<false>(r, end);
  }
  // The same, kOneValue when the key is one value, which is then probed
  // where it was decoded. Counts are kept in locals: the stores of decoded
  // values could otherwise alias them and have them read again per row.
  // Called once per batch, and kept out of run(): inlined there, it left
  // run() too large to be inlined into the row writers' loops.
  template <bool kOneValue>
  [[gnu::noinline]] std::size_t load_sifted_as(std::size_t r, std::size_t end) {
    level& l = level_[1];
    const std::vector<value_ref>& probe = plan_.steps[0].probe;
    const std::size_t nk = kOneValue ? 1 : probe.size();
    const std::size_t first_pos = probe[0].pos;
    const key_index* index = index_[1];
    const row_list_view rows = rows_[0];
    const std::size_t width = first_[1];
    const std::size_t batch = batch_;
    std::string_view* const values = l.values.data();
    std::string_view* const scratch = scratch_.data();
    std::string_view* const gathered = first_key_.data();
    const hash_bits::view key_bits = first_bits_.bits();
    std::size_t count = l.count;
    for (; r < end && count < batch; ++r) {
      std::string_view* row_values = values + count * width;
      const std::size_t bytes = decode(rows[r], width, row_values);
      const std::string_view* key = row_values + first_pos;
      if constexpr (!kOneValue) {
        for (std::size_t k = 0; k < nk; ++k) gathered[k] = row_values[probe[k].pos];
        key = gathered;
      }
      const std::uint64_t h = hash_key(key, nk);
      if (!key_bits.may_hold(h)) continue;
      const std::uint32_t head = index->find(key, h, scratch);
      if (head == kNoRow) continue;
      l.bytes[count] = bytes;
      l.heads[count] = head;
      ++count;
    }
    l.count = count;
    return r;
  }

  // Level s's tuples, their first matches found, start expanding.
  void start_level(std::size_t s) {
    level& l = level_[s];
    l.pos = 0;
    l.cur = l.count > 0 ? l.heads[0] : kNoRow;
  }

  // Finds the first match in table s of every tuple of level s.
  [[gnu::flatten]] void prepare(std::size_t s) {
    level& l = level_[s];
    const std::size_t count = l.count;
    const std::size_t width = first_[s];
    const row_list_view rows = rows_[s];
    l.heads.resize(count);
    l.pos = 0;
    const key_index* index = index_[s];
    if (index == nullptr) {
      // No matched name: every row of table s pairs with every tuple.
      std::fill(l.heads.begin(), l.heads.end(), rows.empty() ? kNoRow : 0);
    } else {
      const chain_plan::step& st = plan_.steps[s - 1];
      const std::size_t nk = st.probe.size();
      l.keys.resize(count * nk);
      l.hashes.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::string_view* values = l.values.data() + i * width;
        std::string_view* key = l.keys.data() + i * nk;
        for (std::size_t k = 0; k < nk; ++k) key[k] = values[first_[st.probe[k].table] + st.probe[k].pos];
        l.hashes[i] = hash_key(key, nk);
      }
      // Each slot is asked for a fixed distance ahead of its reading: asked
      // for all at once, the requests wait on one another and the probes
      // turn out slower than asking for none. A candidate's offset is asked
      // for when its slot is read, and its bytes kRowLag candidates later,
      // by when the offset has mostly arrived: the rows' bytes then come in
      // while later slots do, not all after them (guarded by
      // BM_WriteChainRows_Pair and _Fanout in bench/join_bench.cc).
      constexpr std::size_t kAhead = 16;
      constexpr std::size_t kRowLag = 32;
      for (std::size_t i = 0; i < count && i < kAhead; ++i) index->prefetch(l.hashes[i]);
      for (std::size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) index->prefetch(l.hashes[i + kAhead]);
        l.heads[i] = index->candidate(l.hashes[i]);
        if (i >= kRowLag) index->prefetch_row(l.heads[i - kRowLag]);
      }
      for (std::size_t i = count > kRowLag ? count - kRowLag : 0; i < count; ++i) {
        index->prefetch_row(l.heads[i]);
      }
      for (std::size_t i = 0; i < count; ++i) {
        l.heads[i] = index->confirm(l.heads[i], l.keys.data() + i * nk, l.hashes[i], scratch_.data());
        index->prefetch_next(l.heads[i]);
      }
    }
    start_level(s);
  }

  // Appends the matches of level s's tuples to level s + 1 until that batch
  // is full or level s is exhausted.
  void expand(std::size_t s) {
    level& l = level_[s];
    level& out = level_[s + 1];
    const std::size_t width = first_[s];
    const std::size_t out_width = first_[s + 1];
    const key_index* index = index_[s];
    const std::uint32_t last = static_cast<std::uint32_t>(rows_[s].size()) - 1;
    while (l.pos < l.count) {
      if (l.cur == kNoRow) {
        if (++l.pos < l.count) l.cur = l.heads[l.pos];
        continue;
      }
      if (out.count >= batch_) return;
      const std::string_view* from = l.values.data() + l.pos * width;
      std::string_view* to = out.values.data() + out.count * out_width;
      std::copy(from, from + width, to);
      out.bytes[out.count] = l.bytes[l.pos] + decode_row(s, l.cur, to + width);
      ++out.count;
      if (index != nullptr) {
        l.cur = index->next(l.cur);
      } else {
        l.cur = l.cur == last ? kNoRow : l.cur + 1;
      }
    }
  }

  // Makes tuple i of level s, with row r of table s, the current tuple;
  // r is a byte position when kByPosition, else a row number. Flattened and
  // inlined: it runs once per result row.
  template <bool kByPosition>
  [[gnu::flatten, gnu::always_inline]] void make_current(const level& l, std::size_t s, std::size_t i,
                                                 std::uint64_t r) {
    if (current_tuple_ != i) {
      const std::string_view* from = l.values.data() + i * first_[s];
      std::copy(from, from + first_[s], current_.data());
      current_tuple_ = i;
    }
    current_bytes_ = l.bytes[i] + decode_row_as<kByPosition>(s, r, current_.data() + first_[s]);
  }

  // Emits every match of level s's tuples, s being the last join.
  template <typename Emit>
  bool emit_last(std::size_t s, Emit& emit) {
    level& l = level_[s];
    const key_index* index = index_[s];
    const std::uint32_t rows = static_cast<std::uint32_t>(rows_[s].size());
    current_tuple_ = kNone;
    if (index != nullptr && index->scattered()) return emit_last_scouted(s, emit);
    if (index != nullptr && index->listed()) return emit_last_listed(s, emit);
    for (std::size_t i = 0; i < l.count; ++i) {
      std::uint32_t r = l.heads[i];
      if (r == kNoRow) continue;
      if (index != nullptr) {
        // Matches are gathered and their rows asked for a window at a time.
        for (; r != kNoRow; r = index->next(r)) {
          pending_.push_back({static_cast<std::uint32_t>(i), r});
          if (pending_.size() == kWindow && !emit_pending(s, emit)) return false;
        }
      } else {
        for (; r < rows; ++r) {
          make_current<false>(l, s, i, r);
          if (!emit()) return false;
        }
      }
    }
    return emit_pending(s, emit);
  }

  // emit_last() where a key's rows, and so its links, lie scattered over
  // table s: each link read would wait for the one before it, one trip to
  // memory per match. So while the matches of one tuple are gathered,
  // kScouts cursors walk the chains of the tuples after it, one cursor a
  // link per match gathered, each reading the link it asked for at its
  // previous step: the links of several chains are then in flight at once,
  // and mostly in the caches when the gathering reaches them (zipf in
  // bench/shapes.py).
  // Kept out of emit_last(), whose loop over a table without an index it
  // would otherwise leave less inlined (cross, bench/RESULTS.md).
  template <typename Emit>
  [[gnu::noinline]] bool emit_last_scouted(std::size_t s, Emit& emit) {
    level& l = level_[s];
    const key_index* index = index_[s];
    constexpr std::size_t kScouts = 8;
    std::uint32_t scout[kScouts];
    std::fill(scout, scout + kScouts, kNoRow);
    std::size_t turn = 0;
    std::size_t scouted = 1;  // the next tuple a free cursor takes
    for (std::size_t i = 0; i < l.count; ++i) {
      std::uint32_t r = l.heads[i];
      scouted = std::max(scouted, i + 1);
      for (; r != kNoRow; r = index->next(r)) {
        pending_.push_back({static_cast<std::uint32_t>(i), r});
        for (int step = 0; step < 2; ++step) {
          std::uint32_t& c = scout[turn];
          turn = turn + 1 == kScouts ? 0 : turn + 1;
          if (c != kNoRow) {
            c = index->next(c);
          } else if (scouted < l.count) {
            c = l.heads[scouted++];
          }
          index->prefetch_next(c);
        }
        if (pending_.size() == kWindow && !emit_pending(s, emit)) return false;
      }
    }
    return emit_pending(s, emit);
  }

  // emit_last() where a key's row numbers lie side by side in the index's
  // list (key_index::list_rows): they are read in one stream, and the
  // window asks for their rows ahead as it does for any other.
  template <typename Emit>
  [[gnu::noinline]] bool emit_last_listed(std::size_t s, Emit& emit) {
    const level& l = level_[s];
    const key_index* index = index_[s];
    for (std::size_t i = 0; i < l.count; ++i) {
      std::uint32_t at = l.heads[i];
      if (at == kNoRow) continue;
      for (;; ++at) {
        const std::uint32_t entry = index->entry(at);
        pending_.push_back({static_cast<std::uint32_t>(i), entry & key_index::kListedRow});
        if (pending_.size() == kWindow && !emit_pending(s, emit)) return false;
        if (entry & key_index::kLastListed) break;
      }
    }
    return emit_pending(s, emit);
  }

  template <typename Emit>
  bool emit_pending(std::size_t s, Emit& emit) {
    // How table s names its rows is settled once per window, not asked per
    // result row (guarded by BM_WriteChainRows_Fanout).
    return by_position_[s] ? emit_window<true>(s, emit) : emit_window<false>(s, emit);
  }

  template <bool kByPosition, typename Emit>
  bool emit_window(std::size_t s, Emit& emit) {
    // Each row is asked for a fixed distance ahead of its use, its offset
    // twice that distance ahead; a row named by its position has no offset
    // to ask for. The distance covers a trip to memory on a busy machine:
    // a third of it left zipf's rows arriving late (bench/SHAPES.md).
    const row_list_view rows = rows_[s];
    auto ask_offset = [&](std::uint32_t r) {
      if constexpr (!kByPosition) rows.prefetch_offset(r);
    };
    // A result row copies all of the row's values, so the line where a
    // short row ends is asked for too: a row of 13 to 16 bytes, as in
    // zipf, crosses into a second line about a fifth of the time, and
    // zipf's walk took a fifth longer without it (bench/SHAPES.md).
    auto ask_row = [&](std::uint32_t r) {
      rows.prefetch_whole_from(kByPosition ? std::uint64_t{r} : rows.offset(r));
    };
    constexpr std::size_t kAhead = 24;
    const std::size_t count = pending_.size();
    for (std::size_t j = 0; j < count && j < 2 * kAhead; ++j) ask_offset(pending_[j].row);
    for (std::size_t j = 0; j < count && j < kAhead; ++j) ask_row(pending_[j].row);
    const level& l = level_[s];
    for (std::size_t j = 0; j < count; ++j) {
      if (j + 2 * kAhead < count) ask_offset(pending_[j + 2 * kAhead].row);
      if (j + kAhead < count) {
        ask_row(pending_[j + kAhead].row);
        prefetch_tuple(l, s, pending_[j + kAhead].tuple);
      }
      make_current<kByPosition>(l, s, pending_[j].tuple, pending_[j].row);
      if (!emit()) {
        // The walk may run again (the next unit of rows): it starts with
        // no match pending, or the window would never be full again and
        // grow by every match from then on.
        pending_.clear();
        return false;
      }
    }
    pending_.clear();
    return true;
  }

  // Asks for the bytes of the rows that tuple i of level s holds beyond
  // table 0's, whose rows come in order: read when the probes of their
  // levels ran, they are often out of the caches by the time a result row
  // copies their values.
  void prefetch_tuple(const level& l, std::size_t s, std::size_t i) const {
    const std::string_view* values = l.values.data() + i * first_[s];
    for (std::size_t t = 1; t < s; ++t) {
      if (first_[t] < first_[t + 1]) __builtin_prefetch(values[first_[t]].data());
    }
  }

  struct match {
    std::uint32_t tuple;
    std::uint32_t row;
  };
  static constexpr std::size_t kWindow = 512;
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  line_vector<match> pending_;

  const std::vector<row_list_view>& rows_;
  const chain_plan& plan_;
  std::size_t n_;
  const std::vector<std::size_t>& values_read_;
  std::vector<std::size_t> first_;  // where each table's values start in a tuple's
  std::size_t batch_ = kBatch;      // tuples per level
  line_vector<level> level_;        // level_[1..n-1]
  std::vector<const key_index*> index_;
  // Whether table t's rows are named by their byte positions (the index's
  // handles) rather than by row numbers.
  std::vector<char> by_position_;
  line_vector<std::string_view> scratch_;
  // Whether level 1 is loaded by load_sifted, and its probe key.
  bool sift_first_ = false;
  line_vector<std::string_view> first_key_;
  // The filter of table 1's keys.
  hash_bits first_bits_;
  // The tuple emit() reads: its values and its rows' text bytes, and which
  // tuple of the last level it is.
  line_vector<std::string_view> current_;
  std::size_t current_bytes_ = 0;
  std::size_t current_tuple_ = kNone;
};

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_BATCHED_WALK_H_
