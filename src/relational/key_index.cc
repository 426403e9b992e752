#include "relational/key_index.h"

#include <algorithm>
#include <array>
#include <bit>

#include "relational/placed_by_key.h"
#include "util/cores.h"
#include "util/line_allocator.h"

namespace natjoin {

key_index::key_index(row_list_view rows, const std::vector<std::uint32_t>& positions,
                     std::size_t width)
    : rows_(rows), positions_(positions), width_(width) {
  NJ_CHECK(rows.size() < kNoRow);
  NJ_CHECK(!positions.empty() && std::is_sorted(positions.begin(), positions.end()));
  NJ_CHECK(width == 0 || positions.back() < width);
  const std::size_t n = rows.size();
  positional_ = width > 0 && std::bit_width(rows.byte_size()) <= slot_layout::kMaxPositionBits;
  // Both start zeroed, untouched: a zero link is no link, and an insert
  // writes only the links of rows that share their key with a later row,
  // so that a table without repeated keys never touches its links, and
  // two threads, which own neighbouring rows, rarely write the same
  // memory.
  set_slots(slot_layout::slots_for(n));
  next_.assign_zeros(n);
}

hash_bits key_index::key_bits() const {
  NJ_CHECK(filled_);
  // The slots pick a key's home from the hash's upper half.
  hash_bits out(keys_, 0);
  std::vector<std::string_view> key(positions_.size());
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    decode_key(rows_[r], positions_, key.data());
    out.insert(hash_key(key.data(), key.size()));
  }
  return out;
}

void key_index::regroup(row_list* out) {
  NJ_CHECK(filled_ && !positional_);
  const row_list_view in = rows_;
  // First the new order, from the slots and links alone; then the rows are
  // copied in it, each asked for ahead of its copy. Each link read waits
  // for the one before it, so kChains chains are walked side by side, and
  // their links arrive together; copying each row on the way was slower
  // (guarded by BM_Regroup in bench/index_bench.cc).
  constexpr std::size_t kChains = 8;
  pod_buffer<std::uint32_t> order;
  order.resize(in.size());
  pod_buffer<std::uint32_t> links;
  links.resize(in.size());
  std::array<line_vector<std::uint32_t>, kChains> chain;
  std::uint32_t p = 0;
  for (std::size_t i = 0; i < slots_.size();) {
    std::size_t at[kChains];
    std::uint32_t r[kChains];
    std::size_t k = 0;
    for (; k < kChains && i < slots_.size(); ++i) {
      if (slot_layout::empty(slots_[i])) continue;
      at[k] = i;
      r[k] = layout_.handle(slots_[i]);
      chain[k].clear();
      ++k;
    }
    for (bool more = true; more;) {
      more = false;
      for (std::size_t j = 0; j < k; ++j) {
        if (r[j] == kNoRow) continue;
        chain[j].push_back(r[j]);
        r[j] = next(r[j]);
        more = true;
      }
    }
    for (std::size_t j = 0; j < k; ++j) {
      slots_[at[j]] = layout_.with_handle(slots_[at[j]], p);
      for (std::uint32_t row : chain[j]) {
        order[p] = row;
        links[p] = p + 2;  // row p + 1
        ++p;
      }
      links[p - 1] = 0;
    }
  }
  constexpr std::size_t kOffsetAhead = 16;
  constexpr std::size_t kBytesAhead = 8;
  out->clear();
  out->reserve_hint(in.byte_size());
  for (std::size_t j = 0; j < p; ++j) {
    if (j + kOffsetAhead < p) in.prefetch_offset(order[j + kOffsetAhead]);
    if (j + kBytesAhead < p) in.prefetch_row(order[j + kBytesAhead]);
    out->push_back(in[order[j]]);
  }
  next_ = std::move(links);
  rows_ = out->view();
  grouped_ = true;
}

namespace {
// The bits set in x, without the processor's popcount, which not every
// x86-64 processor has.
inline std::uint32_t bits_set(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;
  return static_cast<std::uint32_t>((x * 0x0101010101010101) >> 56);
}

// Memory of `size` zeroed entries: `room` where it holds that many.
pod_buffer<std::uint32_t> zeroed(pod_buffer<std::uint32_t> room, std::size_t size) {
  if (room.size() >= size) {
    room.resize(size);
    std::fill(room.data(), room.data() + size, std::uint32_t{0});
  } else {
    room.assign_zeros(size);
  }
  return room;
}
}  // namespace

void key_index::list_rows(bool two_threads) {
  NJ_CHECK(filled_ && scattered() && next_.size() < kLastListed);
  const std::size_t n = next_.size();
  // Each key's number, in the order of its slot. A key's rows follow
  // their links upwards from the head, the lowest of them, so one upward
  // sweep hands each row's number on to the next row of its key: writes
  // that wait for no read, unlike a walk along the links. Each row's
  // number is written before the sweep reads it.
  //
  // The sweep stays on one thread: split in halves, most rows of the
  // second would learn their key only from the end of the first, and
  // looking it up again cost more than the split saved. It counts each
  // key's rows in either half of the rows, which put_listed() places on
  // two threads.
  const std::size_t mid = two_threads ? n / 2 : n;
  pod_buffer<std::uint32_t> key_of = std::move(room_);
  if (key_of.size() < n) key_of.resize(n);
  const int halves = mid < n ? 2 : 1;
  pod_buffer<std::uint32_t> counts = zeroed(std::move(count_room_), halves * keys_);
  std::uint32_t* const count[2] = {counts.data(), counts.data() + (halves - 1) * keys_};
  std::uint32_t k = 0;
  std::uint32_t split_key = 0;  // the first key in the second half of the slots
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (i == slots_.size() / 2) split_key = k;
    if (!slot_layout::empty(slots_[i])) key_of[layout_.handle(slots_[i])] = k++;
  }
  NJ_CHECK(k == keys_);
  for (int half = 0; half < 2; ++half) {
    std::uint32_t* const rows_of = count[half];
    for (std::size_t r = half == 0 ? 0 : mid; r < (half == 0 ? mid : n); ++r) {
      const std::uint32_t key = key_of[r];
      ++rows_of[key];
      if (next_[r] != 0) key_of[next_[r] - 1] = key;
    }
  }
  // The links are spent: the list takes their place.
  put_listed(key_of.data(), next_.data(), count, mid, split_key);
}

void key_index::list_by_slot(bool two_threads) {
  NJ_CHECK(filled_ && recorded_ && !unique_ && next_.size() < kLastListed);
  const std::size_t n = next_.size();
  // A key's number is its slot's rank among the taken slots, as in
  // list_rows(): a bit per slot and a count per 64 of them, which stay in
  // the caches, where a number per slot would not.
  const std::size_t words = (slots_.size() + 63) / 64;
  pod_buffer<std::uint64_t> taken;
  taken.resize(words);
  pod_buffer<std::uint32_t> rank;
  rank.resize(words);
  std::uint32_t k = 0;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t bits = 0;
    const std::size_t end = std::min(slots_.size(), (w + 1) * 64);
    for (std::size_t i = w * 64; i < end; ++i) {
      bits |= std::uint64_t{!slot_layout::empty(slots_[i])} << (i % 64);
    }
    taken[w] = bits;
    rank[w] = k;
    k += bits_set(bits);
  }
  NJ_CHECK(k == keys_);
  // Each thread counts the rows of one half, [0, mid) and [mid, n), by
  // key, leaving each row's key number in place of its slot.
  const std::size_t mid = two_threads ? n / 2 : n;
  const int halves = mid < n ? 2 : 1;
  pod_buffer<std::uint32_t> counts = zeroed(std::move(count_room_), halves * keys_);
  std::uint32_t* const count[2] = {counts.data(), counts.data() + (halves - 1) * keys_};
  std::uint32_t* const key_of = next_.data();
  const std::uint64_t* const taken_bits = taken.data();
  const std::uint32_t* const ranks = rank.data();
  // The number of the key at a taken slot; of the next taken one at a
  // free slot.
  const auto key_at = [taken_bits, ranks](std::size_t slot) {
    const std::uint64_t below = taken_bits[slot / 64] & ((std::uint64_t{1} << (slot % 64)) - 1);
    return ranks[slot / 64] + bits_set(below);
  };
  run_halves(mid, n, [&](int half, std::size_t lo, std::size_t hi) {
    std::uint32_t* const rows_of = count[half];
    for (std::size_t r = lo; r < hi; ++r) {
      const std::uint32_t key = key_at(key_of[r]);
      key_of[r] = key;
      ++rows_of[key];
    }
  });
  // The list goes in the memory of the fill's hashes where it was kept.
  pod_buffer<std::uint32_t> list = std::move(room_);
  list.resize(n);
  put_listed(key_of, list.data(), count, mid, key_at(slots_.size() / 2));
  next_ = std::move(list);
  recorded_ = false;
}

void key_index::put_listed(const std::uint32_t* key_of, std::uint32_t* list,
                           std::uint32_t* const count[2], std::size_t mid,
                           std::uint32_t split_key) {
  const std::size_t n = next_.size();
  const bool two = mid < n;
  places_from_counts(count, two ? 2 : 1, keys_);
  // The list names each row by its byte position where it can, so that a
  // walk reads a listed row without first reading its offset: where the
  // bytes fit beside the list's flag.
  const bool by_position = rows_wide_ && rows_.byte_size() < kLastListed;
  const row_list_view rows = rows_;
  run_halves(mid, n, [&](int half, std::size_t lo, std::size_t hi) {
    place_rows(key_of, lo, hi, count[half], list, [&](std::size_t r) {
      return static_cast<std::uint32_t>(by_position ? rows.offset(r) : r);
    });
  });
  // Each key's rows now end where its last half's rows ended, and the next
  // key's start. Each thread marks the last row of the keys in its half of
  // the slots, and points their slots at their first.
  const std::uint32_t* const ends = count[two ? 1 : 0];
  const std::size_t split = two ? slots_.size() / 2 : slots_.size();
  run_halves(split, slots_.size(), [&](int half, std::size_t lo, std::size_t hi) {
    std::uint32_t key = half == 0 ? 0 : split_key;
    for (std::size_t i = lo; i < hi; ++i) {
      if (slot_layout::empty(slots_[i])) continue;
      list[ends[key] - 1] |= kLastListed;
      slots_[i] = layout_.with_handle(slots_[i], key == 0 ? 0 : ends[key - 1]);
      ++key;
    }
  });
  positional_ = by_position;
  listed_ = true;
}

// Backwards, so that each chain, built by pushing at its head, ends up in
// ascending row order. A block of rows is hashed before any of it is
// inserted, and each insert asks for the slot of the insert kPrefetch rows
// later, so that the slots' memory arrives in parallel.
//
// Flattened, like the batched walk's prepare(): the compiler then inlines
// the library's hash, whose call cost as much as hashing a short key.
key_index::part key_index::insert_part(std::size_t first, const std::uint32_t* hashes_in,
                                       std::size_t* keys_found) {
  // Apart, so that a fill without codes runs without their tests.
  return coded() ? insert_part_as<true>(first, hashes_in, keys_found)
                 : insert_part_as<false>(first, hashes_in, keys_found);
}

template <bool kCoded>
[[gnu::flatten]] key_index::part key_index::insert_part_as(std::size_t first,
                                                           const std::uint32_t* hashes_in,
                                                           std::size_t* keys_found) {
  const std::size_t part_slots = layout_.part_size();
  std::size_t room = part_slots - part_slots / 8;
  std::size_t heads = 0;
  // The slots' prefetching starts afresh with each block, so blocks are
  // long (guarded by BM_IndexFill in bench/index_bench.cc).
  constexpr std::size_t kBlock = 512;
  // With codes, an insert mostly waits for its slot and its code alone,
  // and asks for them further ahead (zipf, bench/SHAPES.md).
  constexpr std::size_t kPrefetch = kCoded ? 32 : 16;
  constexpr std::size_t kHeadAhead = 8;
  constexpr std::size_t kHeadBytesAhead = 4;
  const std::size_t nk = positions_.size();
  std::uint64_t hashes[kBlock];
  // The rows of the block whose slots lie in this part, downwards. The
  // slots are asked for kPrefetch inserts ahead among these rows, not
  // among all rows: with half the rows elsewhere, counting all would halve
  // the misses in flight.
  std::uint32_t own[kBlock];
  // Rows per block: fewer when keys are so wide that a block's keys would
  // take more than kKeyViews views, and no more than the table has.
  constexpr std::size_t kKeyViews = 8192;
  const std::size_t block = std::clamp<std::size_t>(
      std::min(kKeyViews / std::max<std::size_t>(nk, 1), next_.size()), 1, kBlock);
  line_vector<std::string_view> keys(block * nk);
  line_vector<std::string_view> scratch(nk);
  // With codes, each row's key is decoded as its block is gathered, and
  // the head of its chain is read only when the key has no code.
  constexpr bool coded = kCoded;
  std::uint32_t codes[kBlock];
  for (std::size_t hi = next_.size(); hi > 0;) {
    std::size_t lo = hi > block ? hi - block : 0;
    // Downwards like the inserts: the rows' memory is then read in one
    // steady stream, which the processor fetches ahead.
    std::size_t owned = 0;
    for (std::size_t r = hi; r-- > lo;) {
      std::uint64_t h;
      if (hashes_in != nullptr) {
        h = std::uint64_t{hashes_in[r]} << 32;
      } else {
        std::string_view* key = keys.data() + (r - lo) * nk;
        // With positions for handles, a short row sends the fill back to
        // row numbers.
        if (!decode_key(rows_[r], positions_, key, positional_ ? width_ : 0)) return part::by_row;
        h = hash_key(key, nk);
      }
      hashes[r - lo] = h;
      own[owned] = static_cast<std::uint32_t>(r - lo);
      owned += layout_.part_of(h) == first ? 1 : 0;
    }
    if constexpr (coded) {
      for (std::size_t j = 0; j < owned; ++j) {
        std::string_view* key = keys.data() + own[j] * nk;
        if (hashes_in != nullptr) decode_key(rows_[lo + own[j]], positions_, key);
        codes[own[j]] = short_value_code(key[0]);
      }
    }
    // A slot's code is asked for with the slot.
    const auto ask_slot = [&](std::size_t j) {
      prefetch(hashes[own[j]]);
      if constexpr (coded) __builtin_prefetch(codes_.data() + layout_.home(hashes[own[j]]));
    };
    for (std::size_t j = 0; j < owned && j < kPrefetch; ++j) ask_slot(j);
    for (std::size_t j = 0; j < owned; ++j) {
      if (j + kPrefetch < owned) ask_slot(j + kPrefetch);
      if (!positional_) {
        // A key without a code is compared with the row at its chain's
        // head, most often far off in the table: its offset is asked for
        // once the slot has mostly arrived, and its bytes once the offset
        // has (guarded by BM_IndexFill with repeated keys).
        const std::size_t a = j + kHeadAhead, b = j + kHeadBytesAhead;
        if (a < owned && (!coded || codes[own[a]] == 0)) prefetch_head(hashes[own[a]], false);
        if (b < owned && (!coded || codes[own[b]] == 0)) prefetch_head(hashes[own[b]], true);
      }
      const std::size_t r = lo + own[j];
      const std::uint64_t h = hashes[r - lo];
      // With the hashes given and no codes, a row's key is decoded only
      // when a slot's tag matches its hash.
      std::string_view* key = keys.data() + (r - lo) * nk;
      const std::uint32_t code = coded ? codes[r - lo] : 0;
      std::uint32_t* slot = find_slot<coded>(static_cast<std::uint32_t>(r),
                                             hashes_in == nullptr || coded, key, h, code,
                                             scratch.data());
      const std::uint32_t head = layout_.link(*slot);
      if (head == 0) {
        if (room == 0) return part::full;
        --room;
        ++heads;
        if constexpr (coded) codes_[static_cast<std::size_t>(slot - slots_.data())] = code;
      } else {
        if (positional_) return part::by_row;
        if (!recorded_) next_[r] = head;
      }
      if (recorded_) next_[r] = static_cast<std::uint32_t>(slot - slots_.data());
      *slot = layout_.make(h, positional_ ? rows_.offset(r) : r);
    }
    hi = lo;
  }
  *keys_found = heads;
  return part::done;
}

template <bool kCoded>
std::uint32_t* key_index::find_slot(std::uint32_t r, bool decoded, std::string_view* key,
                                    std::uint64_t h, std::uint32_t code,
                                    std::string_view* scratch) {
  const std::uint32_t want = layout_.tag(h);
  for (std::size_t i = layout_.home(h);; i = layout_.step(i)) {
    const std::uint32_t slot = slots_[i];
    if (slot_layout::empty(slot)) return &slots_[i];
    if (!layout_.tagged(slot, want)) continue;
    if constexpr (kCoded) {
      // Equal keys have equal codes, and a code stands for one key only.
      if (codes_[i] != code) continue;
      if (code != 0) return &slots_[i];
    }
    if (!decoded) {
      decode_key(rows_[r], positions_, key);
      decoded = true;
    }
    if (same_key(layout_.handle(slot), key, scratch)) return &slots_[i];
  }
}

[[gnu::flatten]] bool key_index::hash_rows(std::size_t lo, std::size_t hi,
                                           std::uint32_t* hashes) const {
  line_vector<std::string_view> key(positions_.size());
  bool wide = true;
  for (std::size_t r = lo; r < hi; ++r) {
    wide = decode_key(rows_[r], positions_, key.data(), width_) && wide;
    hashes[r] = static_cast<std::uint32_t>(hash_key(key.data(), key.size()) >> 32);
  }
  return wide;
}

void key_index::by_row_numbers() {
  slots_.assign_zeros(slots_.size());
  set_handles(false);
  reset_codes();
}

void key_index::reset_codes() {
  if (!positional_ && positions_.size() == 1 && slots_.size() <= next_.size()) {
    codes_.assign_zeros(slots_.size());
  } else {
    codes_ = pod_buffer<std::uint32_t>();
  }
}

void key_index::size_for_keys(std::size_t keys) {
  NJ_CHECK(!filled_);
  const std::size_t cap =
      std::min(slot_layout::slots_for(keys), slot_layout::slots_for(next_.size()));
  if (cap == slots_.size()) return;
  const bool split = layout_.part_size() < layout_.size();
  set_slots(cap);
  if (split) layout_.split_halves();
}

void key_index::set_slots(std::size_t cap) {
  layout_ = slot_layout(cap, 0);
  set_handles(positional_);
  slots_.assign_zeros(cap);
  reset_codes();
}

void key_index::refill(const std::uint32_t* hashes) {
  std::fill(next_.data(), next_.data() + next_.size(), std::uint32_t{0});
  // One part of one slot per row, whether the keys crowded one half or
  // outgrew the fewer slots size_for_keys() took.
  set_slots(slot_layout::slots_for(next_.size()));
  insert_all(hashes);
}

void key_index::insert_all(const std::uint32_t* hashes) {
  std::size_t keys = 0;
  if (insert_part(0, hashes, &keys) == part::by_row) {
    by_row_numbers();
    insert_part(0, hashes, &keys);
  }
  finish(keys);
}

void key_index::finish(std::size_t keys) {
  NJ_CHECK(!filled_);
  keys_ = keys;
  filled_ = true;
  // The codes' pages, touched already, serve a listing's counts.
  count_room_ = std::move(codes_);
  codes_ = pod_buffer<std::uint32_t>();
  // When no key repeats, every chain ends at its head: probes need not
  // look at the links, which can go.
  unique_ = keys_ == next_.size();
  if (unique_) {
    recorded_ = false;
    next_ = pod_buffer<std::uint32_t>();
    count_room_ = pod_buffer<std::uint32_t>();
  }
}

void key_index::set_handles(bool by_position) {
  positional_ = by_position;
  layout_.set_handle_bits(std::bit_width(by_position ? rows_.byte_size() : rows_.size()));
}

}  // namespace natjoin
