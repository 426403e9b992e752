#include "relational/join.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <type_traits>

#include "relational/order.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace natjoin {

namespace {

using std::string_view;

constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

// Longer chains take the depth-first walk, whose memory does not grow with
// the chain's length times the batch size.
constexpr std::size_t kMaxBatchedChain = 64;
// From this many rows in the tables together, and two units of table 0's
// rows, both cores format result rows: a small table 0 may still lead a
// large result, as in a cross product.
constexpr std::size_t kTwoCoreRows = 4096;
// Table 0's rows are cut into units of at least this many rows.
constexpr std::size_t kMinUnitRows = 16;
// From this many rows on, two threads build a table's index, up to
// kMaxTwoThreadRows: their shared hash array keeps 32 bits a row, which
// pick the slot in a table of up to 2^32 slots.
constexpr std::size_t kTwoThreadRows = 1 << 16;
constexpr std::size_t kMaxTwoThreadRows = std::size_t{1} << 31;

// Decodes the first n values of row into out; values the row lacks read as
// empty. Returns the bytes of the values.
inline std::size_t decode(row_view row, std::size_t n, string_view* out) {
  std::size_t k = 0;
  std::size_t bytes = 0;
  while (k < n && row.next(&out[k])) bytes += out[k++].size();
  for (; k < n; ++k) out[k] = string_view();
  return bytes;
}

// Decodes the values of row at positions (ascending) into key; values the
// row lacks read as empty. Each value goes straight to its place in key.
// Returns whether the row holds `width` values or more, walking that far
// into it when the key ends sooner.
inline bool decode_key(row_view row, const std::vector<std::uint32_t>& positions,
                       string_view* key, std::size_t width = 0) {
  const std::size_t nk = positions.size();
  std::size_t k = 0;
  std::size_t v = 0;
  string_view value;
  for (; (k < nk || v < width) && row.next(&value); ++v) {
    if (k < nk && v == positions[k]) key[k++] = value;
  }
  for (; k < nk; ++k) key[k] = string_view();
  return v >= width;
}

// The row a handle names in rows: the row starting at that byte when
// by_position, else the row of that number.
inline row_view named_row(row_list_view rows, bool by_position, std::uint32_t handle) {
  return by_position ? rows.from(handle) : rows[handle];
}

// Hints that the row a handle names is about to be read: its bytes, which
// for a row number takes reading its offset first.
inline void prefetch_named_row(row_list_view rows, bool by_position, std::uint32_t handle) {
  if (by_position) {
    rows.prefetch_from(handle);
  } else {
    rows.prefetch_row(handle);
  }
}

// Whether a and b hold the same bytes; short values, the common keys, are
// compared in a word or two without a call. No load reads outside a or b.
inline bool same_bytes(string_view a, string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto word = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  auto half = [](const char* at) {
    std::uint32_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  if (n >= 8 && n <= 16) return word(p) == word(q) && word(p + n - 8) == word(q + n - 8);
  if (n >= 4 && n < 8) return half(p) == half(q) && half(p + n - 4) == half(q + n - 4);
  return n == 0 || std::memcmp(p, q, n) == 0;
}

[[gnu::always_inline]] inline std::uint64_t hash_key(const string_view* key, std::size_t n) {
  std::uint64_t h = XXH3_64bits(key[0].data(), key[0].size());
  for (std::size_t i = 1; i < n; ++i) {
    h = XXH3_64bits_withSeed(key[i].data(), key[i].size(), h);
  }
  return h;
}

// Allocates whole cache lines, so that the block shares none with any
// other: two threads at work on one join (filling an index's halves,
// formatting rows) write their state for every row, and a line holding
// state of both would pass between the cores on each write (on a cross
// product this doubled the CPU time).
template <typename T>
struct line_allocator {
  using value_type = T;
  static constexpr std::size_t kLine = 64;

  line_allocator() = default;
  template <typename U>
  explicit line_allocator(const line_allocator<U>&) {}

  static std::size_t bytes(std::size_t n) { return (n * sizeof(T) + kLine - 1) / kLine * kLine; }
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(bytes(n), std::align_val_t{kLine}));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{kLine}); }

  friend bool operator==(const line_allocator&, const line_allocator&) { return true; }
};

// A vector of one thread's own, written row by row.
template <typename T>
using line_vector = std::vector<T, line_allocator<T>>;

class index_build;

// The rows of one table grouped by their values at some positions: an
// open-addressing table of 4-byte slots, each a key's first row and a tag of
// its hash, and for every row the next row with the same values, so a key's
// rows come out in row order.
//
// A row is named by a handle: its row number, or, in a table where no key
// repeats and every row holds all `width` values of its table, the byte
// where its encoding starts. A probe then reads the row without first
// reading its offset, one trip to memory of the three a probe makes (10 to
// 15% off the walks of pair and chain). The fill starts with byte
// positions, where they fit, and starts again with row numbers at the
// first repeated key or short row it meets.
// REQUIRES: fewer than 2^32 - 1 rows; positions ascending, below width.
class key_index {
 public:
  // How the fill of a part of the slots ended.
  enum class part {
    done,
    full,    // more than 7/8 of the part's slots would be taken
    by_row,  // a key repeats, or a row is short: handles must be row numbers
  };

  // An index of no row yet: fill() inserts the rows on this thread, or an
  // index_build has up to two threads insert them.
  key_index(row_list_view rows, const std::vector<std::uint32_t>& positions, std::size_t width)
      : rows_(rows), positions_(positions), width_(width) {
    std::size_t n = rows.size();
    std::size_t cap = 16;
    while (cap < n + n / 3 + 1) cap *= 2;
    mask_ = cap - 1;
    half_mask_ = mask_;
    // Both start zeroed, untouched: a zero link is no link, and an insert
    // writes only the links of rows that share their key with a later row,
    // so that a table without repeated keys never touches its links, and
    // two threads, which own neighbouring rows, rarely write the same
    // memory.
    slots_.assign_zeros(cap);
    next_.assign_zeros(n);
    set_handles(width > 0 && std::bit_width(rows.byte_size()) <= kMaxPositionBits);
  }

  // Inserts every row, on this thread.
  void fill() { insert_all(nullptr); }

  // Whether handles are byte positions rather than row numbers.
  bool positional() const { return positional_; }
  // The row a handle names.
  row_view row(std::uint32_t handle) const { return named_row(rows_, positional_, handle); }

  // Values decoded per row when keys are compared: the size of the scratch
  // space that probes take.
  std::size_t need() const { return positions_.size(); }
  // Distinct keys among the rows.
  std::size_t keys() const { return keys_; }

  // Copies the rows into *out one key after another, each key's rows in
  // their order, and makes the index refer to *out: the matches of a key
  // then lie side by side in memory instead of scattered over the table.
  // *out must outlive the index and not change.
  // REQUIRES: handles are row numbers.
  void regroup(row_list* out) {
    const row_list_view in = rows_;
    // First the new order, from the slots and links alone; then the rows are
    // copied in it, each asked for ahead of its copy. Each link read waits
    // for the one before it, so kChains chains are walked side by side, and
    // their links arrive together. Walking one chain at a time and copying
    // each row on the way made fanout's whole run 4% slower.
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
        if (slots_[i] == 0) continue;
        at[k] = i;
        r[k] = (slots_[i] & row_mask_) - 1;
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
        slots_[at[j]] = (slots_[at[j]] & tag_mask_) | (p + 1);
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
  }

  // The first row whose values equal key, or kNoRow. Probes only read the
  // index, so threads may probe at once, each with its own scratch space.
  std::uint32_t find(const string_view* key, std::uint64_t h, string_view* scratch) const {
    std::uint32_t want = tag(h);
    for (std::size_t i = home(h);; i = step(i)) {
      std::uint32_t slot = slots_[i];
      if (slot == 0) return kNoRow;
      if ((slot & tag_mask_) != want) continue;
      std::uint32_t head = (slot & row_mask_) - 1;
      if (same_key(head, key, scratch)) return head;
    }
  }

  // find() in three steps, so that the memory of many lookups can be fetched
  // at once: prefetch(h) asks for the slot; candidate(h) returns the first
  // row whose slot carries h's tag (kNoRow for none) and asks for its
  // offset, or its bytes (prefetch_handle); confirm() compares the key and
  // goes on probing if it differs.
  void prefetch(std::uint64_t h) const { __builtin_prefetch(slots_.data() + home(h)); }
  std::uint32_t candidate(std::uint64_t h) const {
    std::uint32_t want = tag(h);
    for (std::size_t i = home(h);; i = step(i)) {
      std::uint32_t slot = slots_[i];
      if (slot == 0) return kNoRow;
      if ((slot & tag_mask_) == want) {
        std::uint32_t row = (slot & row_mask_) - 1;
        prefetch_handle(row);
        return row;
      }
    }
  }
  // Hints that the row a handle names is about to be read: the first asks
  // for the row's offset, or for its bytes when the handle is a position;
  // the second, once the offset has arrived, for its bytes.
  void prefetch_handle(std::uint32_t row) const {
    if (positional_) {
      rows_.prefetch_from(row);
    } else {
      rows_.prefetch_offset(row);
    }
  }
  void prefetch_row(std::uint32_t row) const {
    if (row != kNoRow) prefetch_named_row(rows_, positional_, row);
  }
  std::uint32_t confirm(std::uint32_t row, const string_view* key, std::uint64_t h,
                        string_view* scratch) const {
    if (row == kNoRow) return kNoRow;
    if (same_key(row, key, scratch)) return row;
    return find(key, h, scratch);
  }

  // A link holds the next row plus one, or 0 for none: kNoRow once less one.
  std::uint32_t next(std::uint32_t row) const { return unique_ ? kNoRow : next_[row] - 1; }
  void prefetch_next(std::uint32_t row) const {
    if (!unique_ && row != kNoRow) __builtin_prefetch(next_.data() + row);
  }
  // Whether every key is on one row only.
  bool unique() const { return unique_; }

 private:
  friend class index_build;

  // A slot holds its row's handle plus one in its low bits, as few as hold
  // every handle, and in the bits above them the same bits of the upper half
  // of its key's hash: the tag, which tells most other keys apart without a
  // look at their rows. With row numbers the tag keeps 8 bits or more up to
  // 2^24 rows, and shrinks beyond, where more probes compare keys; byte
  // positions are taken only while they leave it 5 bits or more (tables of
  // up to 2^kMaxPositionBits bytes). Slots half the size of a row number and
  // a whole 32-bit tag took an eighth off pair's peak memory and 4 to 7% off
  // its time and chain's.
  static constexpr int kMaxPositionBits = 27;
  std::uint32_t tag(std::uint64_t h) const {
    return static_cast<std::uint32_t>(h >> 32) & tag_mask_;
  }
  // The slot where the chain of a key hashed to h starts: the low bits of
  // the hash's upper half, and in a table of more than 2^32 slots the hash's
  // low bits above them. So a hash kept as its upper half (`h >> 32`) gives
  // both the slot and the tag. Keys whose chains start at one slot share the
  // hash's bits below the table's size, and their tags tell them apart by
  // the bits above only: for a table of 2^22 slots, one such pair in 1,024
  // shares the tag and costs a comparison of keys.
  std::size_t home(std::uint64_t h) const {
    return static_cast<std::size_t>(((h >> 32) | (h << 32)) & mask_);
  }

  // The next slot to look at after slot i: the probe stays in i's half.
  std::size_t step(std::size_t i) const { return (i & ~half_mask_) | ((i + 1) & half_mask_); }

  // Inserts every row whose key's slot lies in the part of the slots that
  // starts at `first` (half_mask_ + 1 slots, all empty); `hashes_in` holds
  // the upper half of every row's hash, or is null for the rows to be
  // hashed here. Backwards, so that each chain, built by pushing at its
  // head, ends up in ascending row order. A block of rows is hashed before
  // any of it is inserted, and each insert asks for the slot of the insert
  // kPrefetch rows later, so that the slots' memory arrives in parallel.
  // Stores in *keys_found how many distinct keys the part holds when done;
  // else (full, by_row) leaves the part unusable.
  //
  // Flattened, like prepare(): the compiler then inlines the library's
  // hash, whose call cost as much as hashing a short key.
  [[gnu::flatten]] part insert_part(std::size_t first, const std::uint32_t* hashes_in,
                                    std::size_t* keys_found) {
    const std::size_t part = half_mask_ + 1;
    std::size_t room = part - part / 8;
    std::size_t heads = 0;
    // The slots' prefetching starts afresh with each block: blocks of 128
    // rows made a two-thread fill of 2,000,000 rows 10% slower.
    constexpr std::size_t kBlock = 512;
    constexpr std::size_t kPrefetch = 16;
    const std::size_t nk = positions_.size();
    std::uint64_t hashes[kBlock];
    // The rows of the block whose slots lie in this part, downwards. The
    // slots are asked for kPrefetch inserts ahead among these rows, not
    // among all rows: with half the rows elsewhere, counting all would halve
    // the misses in flight, and a half then took as long as the whole.
    std::uint32_t own[kBlock];
    // Rows per block: fewer when keys are so wide that a block's keys would
    // take more than kKeyViews views, and no more than the table has.
    constexpr std::size_t kKeyViews = 8192;
    const std::size_t block = std::clamp<std::size_t>(
        std::min(kKeyViews / std::max<std::size_t>(nk, 1), next_.size()), 1, kBlock);
    line_vector<string_view> keys(block * nk);
    line_vector<string_view> scratch(nk);
    auto mine = [&](std::uint64_t h) { return (home(h) & ~half_mask_) == first; };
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
          string_view* key = keys.data() + (r - lo) * nk;
          // With positions for handles, a short row sends the fill back to
          // row numbers.
          if (!decode_key(rows_[r], positions_, key, positional_ ? width_ : 0)) return part::by_row;
          h = hash_key(key, nk);
        }
        hashes[r - lo] = h;
        own[owned] = static_cast<std::uint32_t>(r - lo);
        owned += mine(h) ? 1 : 0;
      }
      for (std::size_t j = 0; j < owned && j < kPrefetch; ++j) prefetch(hashes[own[j]]);
      for (std::size_t j = 0; j < owned; ++j) {
        if (j + kPrefetch < owned) prefetch(hashes[own[j + kPrefetch]]);
        const std::size_t r = lo + own[j];
        const std::uint64_t h = hashes[r - lo];
        // With the hashes given, a row's key is decoded only when a slot's
        // tag matches its hash.
        string_view* key = keys.data() + (r - lo) * nk;
        std::uint32_t* slot = find_slot(static_cast<std::uint32_t>(r), hashes_in == nullptr, key, h,
                                        scratch.data());
        std::uint32_t head = *slot & row_mask_;
        if (head == 0) {
          if (room == 0) return part::full;
          --room;
          ++heads;
        } else {
          if (positional_) return part::by_row;
          next_[r] = head;
        }
        *slot = tag(h) | (static_cast<std::uint32_t>(positional_ ? rows_.offset(r) : r) + 1);
      }
      hi = lo;
    }
    *keys_found = heads;
    return part::done;
  }

  // The slot holding the chain of row r's key, or the empty slot where it
  // would go. key holds r's key if `decoded`, else room to decode it.
  std::uint32_t* find_slot(std::uint32_t r, bool decoded, string_view* key, std::uint64_t h,
                           string_view* scratch) {
    std::uint32_t want = tag(h);
    for (std::size_t i = home(h);; i = step(i)) {
      std::uint32_t slot = slots_[i];
      if (slot == 0) return &slots_[i];
      if ((slot & tag_mask_) != want) continue;
      if (!decoded) {
        decode_key(rows_[r], positions_, key);
        decoded = true;
      }
      std::uint32_t head = (slot & row_mask_) - 1;
      if (same_key(head, key, scratch)) return &slots_[i];
    }
  }

  // Stores the upper halves of the hashes of rows [lo, hi) in
  // hashes[lo, hi). With positions for handles, returns whether every one
  // of the rows holds `width` values.
  [[gnu::flatten]] bool hash_rows(std::size_t lo, std::size_t hi, std::uint32_t* hashes) const {
    line_vector<string_view> key(positions_.size());
    bool wide = true;
    for (std::size_t r = lo; r < hi; ++r) {
      wide = decode_key(rows_[r], positions_, key.data(), positional_ ? width_ : 0) && wide;
      hashes[r] = static_cast<std::uint32_t>(hash_key(key.data(), key.size()) >> 32);
    }
    return wide;
  }

  // Handles become row numbers, and the slots are emptied.
  void by_row_numbers() {
    slots_.assign_zeros(slots_.size());
    set_handles(false);
  }

  // Splits the slots in two halves, each probed within itself, so that a
  // thread of its own can fill each half without locks: a key's chain
  // lives in the half its hash picks.
  void split_halves() { half_mask_ = (mask_ + 1) / 2 - 1; }
  std::size_t half_size() const { return half_mask_ + 1; }

  // Fills the whole table again as one from the rows' hashes, after the
  // keys crowded into one half (a half past 7/8 full).
  void refill(const std::uint32_t* hashes) {
    std::fill(next_.data(), next_.data() + next_.size(), std::uint32_t{0});
    std::fill(slots_.data(), slots_.data() + slots_.size(), std::uint32_t{0});
    half_mask_ = mask_;
    insert_all(hashes);
  }

  // Inserts every row into the empty slots as one part (hashing them here
  // when hashes is null), with row numbers for handles from the first
  // repeated key or short row on.
  void insert_all(const std::uint32_t* hashes) {
    std::size_t keys = 0;
    if (insert_part(0, hashes, &keys) == part::by_row) {
      by_row_numbers();
      insert_part(0, hashes, &keys);
    }
    finish(keys);
  }

  // The rows are in: `keys` distinct keys among them.
  void finish(std::size_t keys) {
    keys_ = keys;
    // When no key repeats, every chain ends at its head: probes need not
    // look at the links, which can go.
    unique_ = keys_ == next_.size();
    if (unique_) next_ = pod_buffer<std::uint32_t>();
  }

  // Key values are views into the table's bytes, so decoding another row
  // into the scratch space leaves them intact.
  bool same_key(std::uint32_t row, const string_view* key, string_view* scratch) const {
    decode_key(this->row(row), positions_, scratch);
    for (std::size_t i = 0; i < positions_.size(); ++i) {
      if (!same_bytes(scratch[i], key[i])) return false;
    }
    return true;
  }

  void set_handles(bool by_position) {
    positional_ = by_position;
    const int bits = std::bit_width(by_position ? rows_.byte_size() : rows_.size());
    row_mask_ = static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1);
    tag_mask_ = ~row_mask_;
  }

  row_list_view rows_;
  std::vector<std::uint32_t> positions_;
  std::size_t width_ = 0;    // the values every row of the table should hold
  bool positional_ = false;  // handles are byte positions, not row numbers
  std::size_t keys_ = 0;
  bool unique_ = false;
  std::size_t mask_ = 0;
  std::size_t half_mask_ = 0;
  pod_buffer<std::uint32_t> slots_;
  pod_buffer<std::uint32_t> next_;
  std::uint32_t row_mask_ = 0;  // a slot's bits that hold its handle plus one
  std::uint32_t tag_mask_ = 0;  // and those that hold its tag
};

// An index and, where its keys repeat, its table's rows regrouped by key.
struct built_index {
  std::unique_ptr<key_index> index;
  std::unique_ptr<row_list> grouped;
};

// Where keys repeat, every probe reads several rows of one key: keeps
// them side by side, so that a probe costs one trip to memory rather than
// one per row.
built_index complete(std::unique_ptr<key_index> index, row_list_view rows) {
  built_index b;
  b.index = std::move(index);
  if (!b.index->unique() && b.index->keys() * 2 <= rows.size()) {
    b.grouped = std::make_unique<row_list>();
    b.index->regroup(b.grouped.get());
  }
  return b;
}

// The filling of one large table's index, shared by the threads that call
// work(): first the rows are hashed, a block of rows at a time, each block
// by whichever thread takes it; then each half of the slots is filled by
// one thread from those hashes. A thread may join at any point, or never:
// the one that started it then does all the work. Hashing is most of the
// work, so it is split by rows; filling both halves would otherwise mean
// each thread hashing every row.
class index_build {
 public:
  index_build(row_list_view rows, const std::vector<std::uint32_t>& positions,
              std::size_t width)
      : rows_(rows), index_(std::make_unique<key_index>(rows, positions, width)) {
    index_->split_halves();
    hashes_.resize(rows.size());
    blocks_ = (rows.size() + kBlockRows - 1) / kBlockRows;
  }

  // Does the work left, beside any other thread doing the same; returns
  // once the index is complete.
  void work() {
    for (;;) {
      const std::size_t b = next_block_.fetch_add(1);
      if (b >= blocks_) break;
      const bool wide = index_->hash_rows(b * kBlockRows,
                                          std::min(rows_.size(), (b + 1) * kBlockRows),
                                          hashes_.data());
      std::lock_guard<std::mutex> lock(mu_);
      short_row_ = short_row_ || !wide;
      if (++blocks_done_ == blocks_) {
        // The last block is in, and no half is filled yet: a short row
        // turns the handles into row numbers now. Not later: a thread that
        // joins late may find the index complete and already taken.
        if (short_row_ && index_->positional()) index_->by_row_numbers();
        changed_.notify_all();
      }
    }
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return blocks_done_ == blocks_; });
    while (!complete_) {
      if (next_half_ >= 2) {
        changed_.wait(lock, [this] { return complete_ || next_half_ < 2; });
        continue;
      }
      const int half = next_half_++;
      lock.unlock();
      std::size_t keys = 0;
      const key_index::part filled =
          index_->insert_part(half * index_->half_size(), hashes_.data(), &keys);
      lock.lock();
      fits_ = fits_ && filled != key_index::part::full;
      by_row_ = by_row_ || filled == key_index::part::by_row;
      keys_ += keys;
      if (++halves_done_ < 2) continue;
      if (by_row_) {
        // A key repeats: both halves again, with row numbers.
        index_->by_row_numbers();
        by_row_ = false;
        fits_ = true;
        keys_ = 0;
        halves_done_ = 0;
        next_half_ = 0;
        changed_.notify_all();
        continue;
      }
      // The last half is in: the index is complete, or filled again as one
      // if a half ran full.
      lock.unlock();
      if (fits_) {
        index_->finish(keys_);
      } else {
        index_->refill(hashes_.data());
      }
      hashes_ = pod_buffer<std::uint32_t>();
      lock.lock();
      complete_ = true;
      changed_.notify_all();
    }
  }

  // The complete index. REQUIRES: work() has returned.
  built_index result() { return complete(std::move(index_), rows_); }

 private:
  static constexpr std::size_t kBlockRows = 1 << 15;

  const row_list_view rows_;
  std::unique_ptr<key_index> index_;
  pod_buffer<std::uint32_t> hashes_;  // every row's hash's upper half
  std::size_t blocks_ = 0;
  std::atomic<std::size_t> next_block_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t blocks_done_ = 0;  // guarded by mu_, like the rest
  bool short_row_ = false;  // a row lacks values: handles must be row numbers
  int next_half_ = 0;
  int halves_done_ = 0;
  bool fits_ = true;
  bool by_row_ = false;  // a half met a repeated key with positions for handles
  std::size_t keys_ = 0;
  bool complete_ = false;
};

// Whether an index of `rows` rows is worth two threads' work.
bool worth_two_threads(std::size_t rows) {
  return rows >= kTwoThreadRows && rows <= kMaxTwoThreadRows &&
         std::thread::hardware_concurrency() >= 2;
}

// Builds an index of rows on positions; on two threads when the table is
// large.
built_index build_index(row_list_view rows, const std::vector<std::uint32_t>& positions,
                        std::size_t width) {
  if (worth_two_threads(rows.size())) {
    index_build job(rows, positions, width);
    std::thread helper([&job] { job.work(); });
    job.work();
    helper.join();
    return job.result();
  }
  auto index = std::make_unique<key_index>(rows, positions, width);
  index->fill();
  return complete(std::move(index), rows);
}

}  // namespace

// The indexes asked for ahead, each built by the one worker thread in the
// order asked. Once the join starts (close), the worker starts no further
// one: the join joins in the filling of those it has started, and builds
// the others itself, with the worker's help once it is free.
struct index_ahead::state {
  struct entry {
    row_list_view rows;
    std::vector<std::uint32_t> positions;
    std::size_t width = 0;
    bool started = false;
    bool splits = false;  // whether its filling will be shared (a job)
    bool done = false;
    bool unwanted = false;  // drop it as soon as it is done
    // A large table's filling, which the join joins when it takes the
    // index before it is done; set once the worker has made it.
    std::unique_ptr<index_build> job;
    built_index built;
  };

  explicit state(std::size_t min_rows) : min_rows(min_rows) {}
  ~state() { stop(); }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
      stopping = true;
      wake.notify_all();
    }
    if (worker.joinable()) worker.join();
    entries.clear();
    help.clear();
  }

  void request(row_list_view rows, const std::vector<std::uint32_t>& positions,
               std::size_t width) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    if (find(rows) != nullptr) return;  // a table is indexed ahead once at most
    entries.push_back(std::make_unique<entry>());
    entries.back()->rows = rows;
    entries.back()->positions = positions;
    entries.back()->width = width;
    start_locked();
    wake.notify_all();
  }

  void start() {
    std::lock_guard<std::mutex> lock(mu);
    if (!closed) start_locked();
  }
  void start_locked() {
    if (!worker.joinable()) worker = std::thread([this] { work(); });
  }

  // From now on the worker starts no entry; it stays to help with the
  // indexes the join builds (build_helped) until stop().
  void close() {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    wake.notify_all();
  }

  // The index of rows on positions if it was asked for ahead, else nothing:
  // waits for it if the worker is building it, builds it here if the worker
  // has not started it. An entry for the same rows on other positions was a
  // wrong guess and goes.
  built_index take(row_list_view rows, const std::vector<std::uint32_t>& positions,
                   std::size_t width) {
    std::unique_lock<std::mutex> lock(mu);
    entry* e = find(rows);
    if (e == nullptr) return {};
    if (e->positions != positions) {
      drop(e);
      return {};
    }
    built_index b;
    if (!e->started) {
      e->started = true;
      lock.unlock();
      b = build_helped(rows, positions, width);
      lock.lock();
    } else {
      // Started by the worker: help with its filling if it can take help,
      // then wait for it.
      wake.wait(lock, [e] { return e->done || e->job != nullptr || !e->splits; });
      if (!e->done && e->job != nullptr) {
        index_build* job = e->job.get();
        lock.unlock();
        job->work();
        lock.lock();
      }
      wake.wait(lock, [e] { return e->done; });
      b = std::move(e->built);
    }
    erase(e);
    taken.fetch_add(1, std::memory_order_relaxed);
    return b;
  }

  // Whether the worker has started (or finished) the index of rows on
  // positions: take() will then wait for it rather than build it.
  bool started(row_list_view rows, const std::vector<std::uint32_t>& positions) {
    std::lock_guard<std::mutex> lock(mu);
    const entry* e = find(rows);
    return e != nullptr && e->started && e->positions == positions;
  }

  // Builds an index of rows on positions here, a large one with the
  // worker's help as soon as it is free: a thread of its own would take
  // milliseconds to start.
  built_index build_helped(row_list_view rows, const std::vector<std::uint32_t>& positions,
                           std::size_t width) {
    bool helper = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      helper = worker.joinable() && !stopping;
    }
    if (!helper || !worth_two_threads(rows.size())) return build_index(rows, positions, width);
    // Shared, so that it stays while the worker is still leaving it.
    auto job = std::make_shared<index_build>(rows, positions, width);
    {
      std::lock_guard<std::mutex> lock(mu);
      help.push_back(job);
      wake.notify_all();
    }
    job->work();
    return job->result();
  }

  // Every entry not taken goes, one still being built as soon as it is done.
  void discard() {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::unique_ptr<entry>& e : entries) e->unwanted = true;
    std::erase_if(entries, [](const std::unique_ptr<entry>& e) { return e->done || !e->started; });
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (!help.empty()) {
        std::shared_ptr<index_build> job = std::move(help.front());
        help.pop_front();
        lock.unlock();
        job->work();
        job.reset();
        lock.lock();
        continue;
      }
      if (stopping) return;
      entry* e = nullptr;
      for (const std::unique_ptr<entry>& p : entries) {
        if (closed) break;
        if (!p->started) {
          e = p.get();
          break;
        }
      }
      if (e == nullptr) {
        wake.wait(lock);
        continue;
      }
      e->started = true;
      // The main thread is reading meanwhile: this thread fills the index
      // alone, and the join, should it need the index before it is done,
      // joins in.
      e->splits = worth_two_threads(e->rows.size());
      lock.unlock();
      built_index b;
      if (e->splits) {
        auto job = std::make_unique<index_build>(e->rows, e->positions, e->width);
        index_build* work = job.get();
        lock.lock();
        e->job = std::move(job);
        wake.notify_all();
        lock.unlock();
        work->work();
        b = work->result();
      } else {
        b = build_index(e->rows, e->positions, e->width);
      }
      lock.lock();
      e->built = std::move(b);
      e->done = true;
      if (e->unwanted) erase(e);
      wake.notify_all();
    }
  }

  entry* find(row_list_view rows) {
    for (const std::unique_ptr<entry>& e : entries) {
      if (e->rows == rows) return e.get();
    }
    return nullptr;
  }
  void drop(entry* e) {
    if (e->done || !e->started) {
      erase(e);
    } else {
      e->unwanted = true;
    }
  }
  void erase(entry* e) {
    std::erase_if(entries, [e](const std::unique_ptr<entry>& p) { return p.get() == e; });
  }

  const std::size_t min_rows;
  std::mutex mu;
  std::condition_variable wake;
  std::vector<std::unique_ptr<entry>> entries;  // guarded by mu
  bool closed = false;                          // guarded by mu
  bool stopping = false;                        // guarded by mu
  // Indexes the join builds, which the worker joins once free; guarded by mu.
  std::deque<std::shared_ptr<index_build>> help;
  std::thread worker;
  std::atomic<std::size_t> taken{0};
};

namespace {

// What the walks of one chain share, read-only once built: the tables, the
// plan, how many values of each table a tuple needs, and the index of every
// right operand that has matched names and fits 32-bit row numbers.
struct chain_setup {
  chain_setup(const std::vector<const table*>& tables, const chain_plan& plan,
              index_ahead::state* ahead)
      : tables(tables), plan(plan), n(tables.size()) {
    need.assign(n, 0);
    for (const value_ref& v : plan.layout) need[v.table] = std::max<std::size_t>(need[v.table], v.pos + 1);
    for (const chain_plan::step& st : plan.steps) {
      for (const value_ref& v : st.probe) need[v.table] = std::max<std::size_t>(need[v.table], v.pos + 1);
    }
    index.resize(n);
    grouped.resize(n);
    for (const table* t : tables) rows.push_back(&t->rows);
    if (ahead != nullptr) ahead->close();
    // The indexes the worker has started come first: this thread joins in
    // their filling (or waits for a small one). The worker, closed, then
    // starts no other, and the rest are built on two threads that have the
    // cores to themselves.
    std::vector<std::size_t> rest;
    for (std::size_t s = 1; s < n; ++s) {
      const chain_plan::step& st = plan.steps[s - 1];
      if (st.build.empty() || tables[s]->rows.size() >= kNoRow) continue;
      if (ahead != nullptr && ahead->started(tables[s]->rows.view(), st.build)) {
        keep(s, ahead->take(tables[s]->rows.view(), st.build, tables[s]->descs.size()));
      } else {
        rest.push_back(s);
      }
    }
    for (std::size_t s : rest) {
      const chain_plan::step& st = plan.steps[s - 1];
      const row_list_view view = tables[s]->rows.view();
      const std::size_t width = tables[s]->descs.size();
      built_index b;
      if (ahead != nullptr) {
        b = ahead->take(view, st.build, width);
        if (b.index == nullptr) b = ahead->build_helped(view, st.build, width);
      } else {
        b = build_index(view, st.build, width);
      }
      keep(s, std::move(b));
    }
    if (ahead != nullptr) ahead->discard();
    for (const row_list* r : rows) views.push_back(r->view());
  }

  void keep(std::size_t s, built_index b) {
    index[s] = std::move(b.index);
    probe_need = std::max(probe_need, index[s]->need());
    if (b.grouped != nullptr) {
      grouped[s] = std::move(b.grouped);
      rows[s] = grouped[s].get();
    }
  }

  // Whether the batched walk can run the chain: row numbers must fit 32 bits.
  static bool fits(const std::vector<const table*>& tables) {
    for (const table* t : tables) {
      if (t->rows.size() >= kNoRow) return false;
    }
    return true;
  }

  const std::vector<const table*>& tables;
  const chain_plan& plan;
  std::size_t n;
  std::vector<std::size_t> need;
  std::vector<std::unique_ptr<key_index>> index;
  // The rows the walks read, per table: the table's own, or its rows
  // regrouped by key, in which case row numbers count in that order.
  std::vector<const row_list*> rows;
  std::vector<std::unique_ptr<row_list>> grouped;
  // The same rows as views, which read them without going through the list.
  std::vector<row_list_view> views;
  std::size_t probe_need = 0;
};

// The values of the current tuple: for each table, the decoded values of
// the row the tuple holds (as many as the chain reads; missing ones empty).
class tuple_values {
 public:
  explicit tuple_values(const chain_setup& setup)
      : rows_(setup.views), index_(setup.index), need_(setup.need), vals_(setup.n),
        loaded_(setup.n, kNone),
        row_bytes_(setup.n, 0) {
    for (std::size_t t = 0; t < setup.n; ++t) vals_[t].resize(need_[t]);
  }

  // Makes row r of table t the tuple's; decodes it unless it already is.
  void load(std::size_t t, std::uint64_t r) {
    if (loaded_[t] == r) return;
    loaded_[t] = r;
    const key_index* index = index_[t].get();
    const row_view row = index != nullptr ? index->row(static_cast<std::uint32_t>(r)) : rows_[t][r];
    const std::size_t bytes = decode(row, need_[t], vals_[t].data());
    tuple_bytes_ += bytes - row_bytes_[t];
    row_bytes_[t] = bytes;
  }

  string_view value(value_ref v) const { return vals_[v.table][v.pos]; }
  // An upper bound of the text bytes of the current tuple's values.
  std::size_t tuple_bytes() const { return tuple_bytes_; }

 private:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  const std::vector<row_list_view>& rows_;
  // The rows an index names by handle are read through it.
  const std::vector<std::unique_ptr<key_index>>& index_;
  const std::vector<std::size_t>& need_;
  line_vector<line_vector<string_view>> vals_;
  line_vector<std::uint64_t> loaded_;  // which row vals_ holds, per table
  line_vector<std::size_t> row_bytes_;
  std::size_t tuple_bytes_ = 0;  // the sum of row_bytes_ (the values' bytes)
};

// Runs a chain of joins as one depth-first pipeline: the rows of table 0 in
// order, and under each the matching rows of table 1 in order, and so on.
// Enumerating the tuples this way gives them in exactly the left fold's
// left-row-major order. A right operand without an index (no matched name,
// or too large for 32-bit row numbers) is scanned row by row.
class chain_engine {
 public:
  explicit chain_engine(const chain_setup& setup)
      : setup_(setup), n_(setup.n), values_(setup) {
    keys_.resize(n_);
    cursor_.assign(n_, 0);
    scan_need_.assign(n_, 0);
    scratch_.resize(setup.probe_need);
    for (std::size_t s = 1; s < n_; ++s) {
      const chain_plan::step& st = setup.plan.steps[s - 1];
      keys_[s].resize(st.probe.size());
      if (!st.build.empty()) scan_need_[s] = 1 + *std::max_element(st.build.begin(), st.build.end());
    }
  }

  // Calls emit() for every result tuple, in order; stops when it returns
  // false. emit reads the values through value().
  template <typename Emit>
  void run(Emit&& emit) {
    const row_list& first = *setup_.rows[0];
    for (std::size_t r0 = 0; r0 < first.size(); ++r0) {
      values_.load(0, r0);
      std::size_t s = 1;
      start(s);
      while (s >= 1) {
        std::uint64_t r = cursor_[s];
        if (r == kEnd) {
          --s;
          continue;
        }
        advance(s);
        values_.load(s, r);
        if (s + 1 == n_) {
          if (!emit()) return;
        } else {
          ++s;
          start(s);
        }
      }
    }
  }

  string_view value(value_ref v) const { return values_.value(v); }
  std::size_t tuple_bytes() const { return values_.tuple_bytes(); }

 private:
  static constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();

  // Positions the cursor of level s on the first row matching the tuple
  // formed so far.
  void start(std::size_t s) {
    const chain_plan::step& st = setup_.plan.steps[s - 1];
    for (std::size_t i = 0; i < st.probe.size(); ++i) keys_[s][i] = value(st.probe[i]);
    const key_index* index = setup_.index[s].get();
    if (index == nullptr) {
      cursor_[s] = scan_from(s, 0);
    } else {
      std::uint32_t r = index->find(keys_[s].data(), hash_key(keys_[s].data(), keys_[s].size()),
                                    scratch_.data());
      cursor_[s] = r == kNoRow ? kEnd : r;
    }
  }

  void advance(std::size_t s) {
    std::uint64_t r = cursor_[s];
    const key_index* index = setup_.index[s].get();
    if (index == nullptr) {
      cursor_[s] = scan_from(s, r + 1);
    } else {
      std::uint32_t next = index->next(static_cast<std::uint32_t>(r));
      cursor_[s] = next == kNoRow ? kEnd : next;
    }
  }

  std::uint64_t scan_from(std::size_t s, std::uint64_t r) {
    const row_list& rows = *setup_.rows[s];
    const chain_plan::step& st = setup_.plan.steps[s - 1];
    if (st.build.empty()) return r < rows.size() ? r : kEnd;
    scan_scratch_.resize(scan_need_[s]);
    for (; r < rows.size(); ++r) {
      decode(rows[r], scan_need_[s], scan_scratch_.data());
      bool match = true;
      for (std::size_t i = 0; i < st.build.size() && match; ++i) {
        match = scan_scratch_[st.build[i]] == keys_[s][i];
      }
      if (match) return r;
    }
    return kEnd;
  }

  const chain_setup& setup_;
  std::size_t n_;
  tuple_values values_;
  std::vector<std::vector<string_view>> keys_;  // probe values per level
  std::vector<std::uint64_t> cursor_;           // next matching row per level
  std::vector<std::size_t> scan_need_;          // values compared when scanning
  std::vector<string_view> scan_scratch_;
  std::vector<string_view> scratch_;
};

// The same enumeration as chain_engine, a batch of tuples at a time: the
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
class batch_engine {
 public:
  static constexpr std::size_t kBatch = 256;

  explicit batch_engine(const chain_setup& setup)
      : rows_(setup.views), plan_(setup.plan), n_(setup.n), need_(setup.need) {
    // Table t's values follow those of tables 0..t-1 in a tuple's values.
    first_.assign(n_ + 1, 0);
    for (std::size_t t = 0; t < n_; ++t) first_[t + 1] = first_[t] + need_[t];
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
    index_.resize(n_);
    by_position_.assign(n_, 0);
    for (std::size_t s = 1; s < n_; ++s) {
      index_[s] = setup.index[s].get();
      by_position_[s] = index_[s] != nullptr && index_[s]->positional();
    }
    scratch_.resize(setup.probe_need);
    current_.resize(first_[n_]);
  }

  // The tuples that start with rows [first, end) of table 0.
  template <typename Emit>
  void run(std::size_t first, std::size_t end, Emit&& emit) {
    std::size_t next0 = first;
    auto load_first = [&] {
      level& l = level_[1];
      l.count = 0;
      for (; next0 < end && l.count < batch_; ++next0) {
        l.bytes[l.count] = decode_row(0, next0, l.values.data() + l.count * first_[1]);
        ++l.count;
      }
      return l.count > 0;
    };
    if (n_ < 2 || !load_first()) return;
    std::size_t s = 1;
    prepare(1);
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
        prepare(1);
        continue;
      }
      // Level s is exhausted: its tuples are spent.
      level_[s].count = 0;
      --s;
    }
  }

  string_view value(value_ref v) const { return current_[first_[v.table] + v.pos]; }
  std::size_t tuple_bytes() const { return current_bytes_; }

 private:
  // Per engine, the string views all levels hold (16 bytes each).
  static constexpr std::size_t kValueBudget = std::size_t{1} << 16;
  static constexpr std::size_t kMinBatch = 16;

  struct level {
    std::size_t count = 0;              // tuples held
    line_vector<string_view> values;    // first_[s] per tuple
    line_vector<std::size_t> bytes;     // the text bytes of each tuple's rows
    line_vector<std::uint32_t> heads;   // first match of each tuple in table s
    line_vector<std::uint64_t> hashes;
    line_vector<string_view> keys;      // probe values, per tuple
    std::size_t pos = 0;                // the tuple being expanded
    std::uint32_t cur = kNoRow;         // its next match
  };

  // Decodes the values of row r of table t (a handle where the table is
  // indexed) that the chain reads into out; returns their bytes.
  std::size_t decode_row(std::size_t t, std::uint64_t r, string_view* out) const {
    return by_position_[t] ? decode_row_as<true>(t, r, out) : decode_row_as<false>(t, r, out);
  }
  // The same, r being a byte position when kByPosition, else a row number.
  template <bool kByPosition>
  std::size_t decode_row_as(std::size_t t, std::uint64_t r, string_view* out) const {
    return decode(named_row(rows_[t], kByPosition, static_cast<std::uint32_t>(r)), need_[t], out);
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
        const string_view* values = l.values.data() + i * width;
        string_view* key = l.keys.data() + i * nk;
        for (std::size_t k = 0; k < nk; ++k) key[k] = values[first_[st.probe[k].table] + st.probe[k].pos];
        l.hashes[i] = hash_key(key, nk);
      }
      // Each slot is asked for a fixed distance ahead of its reading: asked
      // for all at once, the requests wait on one another and the probes
      // turn out slower than asking for none. A candidate's offset is asked
      // for when its slot is read, and its bytes kRowLag candidates later,
      // by when the offset has mostly arrived: the rows' bytes then come in
      // while later slots do, not all after them (4 to 6% off the walks of
      // pair, fanout, chain and wide, against asking for them in a burst
      // after the last slot).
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
    l.cur = count > 0 ? l.heads[0] : kNoRow;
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
      const string_view* from = l.values.data() + l.pos * width;
      string_view* to = out.values.data() + out.count * out_width;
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
  [[gnu::flatten, gnu::always_inline]] void show(const level& l, std::size_t s, std::size_t i,
                                                 std::uint64_t r) {
    if (shown_ != i) {
      const string_view* from = l.values.data() + i * first_[s];
      std::copy(from, from + first_[s], current_.data());
      shown_ = i;
    }
    current_bytes_ = l.bytes[i] + decode_row_as<kByPosition>(s, r, current_.data() + first_[s]);
  }

  // Emits every match of level s's tuples, s being the last join.
  template <typename Emit>
  bool emit_last(std::size_t s, Emit& emit) {
    level& l = level_[s];
    const key_index* index = index_[s];
    const std::uint32_t rows = static_cast<std::uint32_t>(rows_[s].size());
    shown_ = kNone;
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
          show<false>(l, s, i, r);
          if (!emit()) return false;
        }
      }
    }
    return emit_pending(s, emit);
  }

  template <typename Emit>
  bool emit_pending(std::size_t s, Emit& emit) {
    // How table s names its rows is settled once per window, not asked per
    // result row: asked per row, it made fanout's walk 10% slower.
    return by_position_[s] ? emit_window<true>(s, emit) : emit_window<false>(s, emit);
  }

  template <bool kByPosition, typename Emit>
  bool emit_window(std::size_t s, Emit& emit) {
    // Each row is asked for a fixed distance ahead of its use, its offset
    // twice that distance ahead; a row named by its position has no offset
    // to ask for.
    const row_list_view rows = rows_[s];
    auto ask_offset = [&](std::uint32_t r) {
      if constexpr (!kByPosition) rows.prefetch_offset(r);
    };
    auto ask_row = [&](std::uint32_t r) { prefetch_named_row(rows, kByPosition, r); };
    constexpr std::size_t kAhead = 8;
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
      show<kByPosition>(l, s, pending_[j].tuple, pending_[j].row);
      if (!emit()) return false;
    }
    pending_.clear();
    return true;
  }

  // Asks for the bytes of the rows that tuple i of level s holds beyond
  // table 0's, whose rows come in order: read when the probes of their
  // levels ran, they are often out of the caches by the time a result row
  // copies their values.
  void prefetch_tuple(const level& l, std::size_t s, std::size_t i) const {
    const string_view* values = l.values.data() + i * first_[s];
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
  const std::vector<std::size_t>& need_;
  std::vector<std::size_t> first_;  // where each table's values start in a tuple's
  std::size_t batch_ = kBatch;      // tuples per level
  line_vector<level> level_;        // level_[1..n-1]
  std::vector<const key_index*> index_;
  // Whether table t's rows are named by their byte positions (the index's
  // handles) rather than by row numbers.
  std::vector<char> by_position_;
  line_vector<string_view> scratch_;
  // The tuple emit() reads: its values and its rows' text bytes, and which
  // tuple of the last level it is.
  line_vector<string_view> current_;
  std::size_t current_bytes_ = 0;
  std::size_t shown_ = kNone;
};

template <typename Emit>
void run_chain(const std::vector<const table*>& tables, const chain_plan& plan,
               index_ahead::state* ahead, Emit&& emit) {
  // Deep chains and tables too large for 32-bit row numbers take the plain
  // depth-first walk; the batches pay off on the common short chains.
  chain_setup setup(tables, plan, ahead);
  if (tables.size() <= kMaxBatchedChain && chain_setup::fits(tables)) {
    batch_engine engine(setup);
    engine.run(0, tables[0]->rows.size(), [&] { return emit(engine); });
  } else {
    chain_engine engine(setup);
    engine.run([&] { return emit(engine); });
  }
}

// Copies value to p. Short values, most of them, are copied in a word or
// two without a call; no load reads outside the value.
inline void copy_value(string_view value, char* p) {
  const std::size_t n = value.size();
  const char* q = value.data();
  if (n >= 8 && n <= 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, q, 8);
    std::memcpy(&tail, q + n - 8, 8);
    std::memcpy(p, &head, 8);
    std::memcpy(p + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, q, 4);
    std::memcpy(&tail, q + n - 4, 4);
    std::memcpy(p, &head, 4);
    std::memcpy(p + n - 4, &tail, 4);
  } else if (n > 16) {
    std::memcpy(p, q, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = q[i];
  }
}

// Writes the current tuple's result row at p, with its line end; returns the
// end. REQUIRES: room for row_room(engine) bytes at p.
template <typename Engine>
char* render_row(const Engine& engine, const chain_plan& plan, std::string_view line_end,
                 char* p) {
  bool first = true;
  for (value_ref v : plan.layout) {
    if (!first) *p++ = ',';
    first = false;
    const string_view value = engine.value(v);
    copy_value(value, p);
    p += value.size();
  }
  std::memcpy(p, line_end.data(), line_end.size());
  return p + line_end.size();
}

template <typename Engine>
std::size_t row_room(const Engine& engine, const chain_plan& plan, std::string_view line_end) {
  return engine.tuple_bytes() + plan.layout.size() + line_end.size();
}

// Both cores format result rows: the rows of table 0 are cut into units,
// the two workers take units in turn and format each into a buffer of their
// own, and a unit's lines go to the output only when every earlier unit's
// lines have gone, so the output is exactly the one-worker output. The
// worker of the unit whose turn it is writes its lines out as they come and
// never waits; the other formats ahead until its buffer holds kAheadBytes,
// and only then waits for its turn. The two always make progress, and
// memory stays a buffer per worker whatever the result's size.
void write_rows_on_two_cores(const chain_setup& setup, output& out) {
  constexpr std::size_t kFlushBytes = 256 << 10;
  // A buffer takes one 2 MiB page; a unit's lines mostly fit in it.
  constexpr std::size_t kBufferBytes = 2 << 20;
  constexpr std::size_t kAheadBytes = kBufferBytes - kFlushBytes;
  const chain_plan& plan = setup.plan;
  const std::string_view line_end = out.line_end();
  const std::size_t rows0 = setup.tables[0]->rows.size();
  const std::size_t unit = std::max<std::size_t>(kMinUnitRows, rows0 / 256);
  const std::size_t units = (rows0 + unit - 1) / unit;
  std::atomic<std::size_t> next_unit{0};
  std::mutex mu;
  std::condition_variable turn_changed;
  // The unit whose lines may go out: stored under mu, after its lines.
  std::atomic<std::size_t> turn{0};

  auto worker = [&] {
    batch_engine engine(setup);
    pod_buffer<char> buf;
    buf.reserve(kBufferBytes);
    for (;;) {
      const std::size_t u = next_unit.fetch_add(1);
      if (u >= units) return;
      bool my_turn = false;
      // Writes the buffer out if it is the unit's turn; otherwise waits for
      // the turn when `wait`, or leaves the buffer as it is.
      auto flush = [&](bool wait) {
        if (!my_turn) {
          if (turn.load(std::memory_order_acquire) != u) {
            if (!wait) return;
            std::unique_lock<std::mutex> lock(mu);
            turn_changed.wait(lock, [&] { return turn.load(std::memory_order_acquire) == u; });
          }
          my_turn = true;
        }
        out.write_lines(buf.data(), buf.size());
        buf.clear();
      };
      engine.run(u * unit, std::min(rows0, (u + 1) * unit), [&] {
        char* p = buf.extend(row_room(engine, plan, line_end));
        buf.commit(static_cast<std::size_t>(render_row(engine, plan, line_end, p) - p));
        if (buf.size() >= kFlushBytes) flush(buf.size() >= kAheadBytes);
        return !out.failed();
      });
      flush(true);
      {
        std::lock_guard<std::mutex> lock(mu);
        turn.store(u + 1, std::memory_order_release);
      }
      turn_changed.notify_all();
    }
  };
  std::thread second(worker);
  worker();
  second.join();
}

}  // namespace

std::optional<type_conflict> plan_chain(const std::vector<const table*>& tables,
                                        chain_plan* plan) {
  auto desc = [&tables](value_ref v) -> const rec_desc& { return tables[v.table]->descs[v.pos]; };
  std::vector<value_ref> acc;
  for (std::uint32_t k = 0; k < tables[0]->descs.size(); ++k) acc.push_back({0, k});
  plan->steps.clear();
  std::vector<value_ref> merged;
  for (std::uint32_t s = 1; s < tables.size(); ++s) {
    const std::vector<rec_desc>& right = tables[s]->descs;
    chain_plan::step st;
    merged.clear();
    std::size_t i = 0;
    std::uint32_t j = 0;
    while (i < acc.size() && j < right.size()) {
      const rec_desc& l = desc(acc[i]);
      if (l.name == right[j].name) {
        if (l.type != right[j].type) return type_conflict{l, right[j]};
        st.probe.push_back(acc[i]);
        st.build.push_back(j);
        merged.push_back(acc[i]);
        ++i;
        ++j;
      } else if (l.name < right[j].name) {
        merged.push_back(acc[i++]);
      } else {
        merged.push_back({s, j++});
      }
    }
    for (; i < acc.size(); ++i) merged.push_back(acc[i]);
    for (; j < right.size(); ++j) merged.push_back({s, j});
    acc.swap(merged);
    plan->steps.push_back(std::move(st));
  }
  plan->layout = acc;
  plan->descs.clear();
  for (value_ref v : acc) plan->descs.push_back(desc(v));
  return std::nullopt;
}

void chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                row_list* rows) {
  run_chain(tables, plan, nullptr, [&](const auto& engine) {
    rows->begin_row();
    for (value_ref v : plan.layout) rows->add_value(engine.value(v));
    return true;
  });
}

index_ahead::index_ahead(std::size_t min_rows)
    : state_(std::make_unique<state>(std::max<std::size_t>(min_rows, 1))) {}

index_ahead::~index_ahead() = default;

// A selection that grows moves its tables: were they copied instead, the
// rows being indexed ahead would go.
static_assert(std::is_nothrow_move_constructible_v<table>);

void index_ahead::expect(const std::vector<table>& read, const table& header) {
  // Planning takes time quadratic in the tables: a long selection is left
  // to the join.
  constexpr std::size_t kMaxTables = 16;
  if (read.empty() || read.size() >= kMaxTables) return;
  std::vector<const table*> order;
  for (const table& t : read) order.push_back(&t);
  order.push_back(&header);
  sort_tables(order);
  chain_plan plan;
  if (plan_chain(order, &plan)) return;
  for (std::size_t s = 1; s < order.size(); ++s) {
    const table* t = order[s];
    const std::vector<std::uint32_t>& build = plan.steps[s - 1].build;
    if (t == &header || build.empty()) continue;
    if (t->rows.size() < state_->min_rows || t->rows.size() >= kNoRow) continue;
    state_->request(t->rows.view(), build, t->descs.size());
  }
}

void index_ahead::start() { state_->start(); }

void index_ahead::stop() { state_->stop(); }

std::size_t index_ahead::taken() const { return state_->taken.load(std::memory_order_relaxed); }

void write_chain_rows(const std::vector<const table*>& tables, const chain_plan& plan,
                      output& out, index_ahead* ahead) {
  index_ahead::state* early = ahead != nullptr ? ahead->state_.get() : nullptr;
  std::size_t rows = 0;
  for (const table* t : tables) rows += t->rows.size();
  if (tables.size() <= kMaxBatchedChain && chain_setup::fits(tables) &&
      tables[0]->rows.size() >= 2 * kMinUnitRows && rows >= kTwoCoreRows &&
      std::thread::hardware_concurrency() >= 2) {
    chain_setup setup(tables, plan, early);
    write_rows_on_two_cores(setup, out);
    return;
  }
  const std::string_view line_end = out.line_end();
  run_chain(tables, plan, early, [&](const auto& engine) {
    char* p = out.reserve(row_room(engine, plan, line_end));
    out.commit_line(render_row(engine, plan, line_end, p));
    return !out.failed();
  });
}

join_result join_table(const table& left, const table& right) {
  std::vector<const table*> tables{&left, &right};
  chain_plan plan;
  join_result out;
  out.conflict = plan_chain(tables, &plan);
  if (out.conflict) return out;
  out.result.name = "result";
  out.result.descs = std::move(plan.descs);
  chain_rows(tables, plan, &out.result.rows);
  return out;
}

join_result join_all(const std::vector<table>& list) {
  join_result out;
  if (list.empty()) return out;
  out.result = list[0];
  for (std::size_t s = 1; s < list.size(); ++s) {
    join_result step = join_table(out.result, list[s]);
    if (step.conflict) return step;
    out.result = std::move(step.result);
  }
  return out;
}

}  // namespace natjoin
