// The rows of one table grouped by their values at some positions (their
// key): an open-addressing table of 4-byte slots (slot_layout.h), each
// naming a key's first row, and for every row a link to the next row with
// the same key, so a key's rows come out in row order.
//
// A row is named by a handle: its row number, or, in a table where no key
// repeats and every row holds all `width` values of its table, the byte
// where its encoding starts. A probe then reads the row without first
// reading its offset, one trip to memory of the three a probe makes
// (guarded by BM_WriteChainRows_Pair). The fill starts with byte
// positions, where they fit, and starts again with row numbers at the
// first repeated key or short row it meets.
//
// A key's rows may instead be listed (list_rows()): the links give way to
// one list of rows, a key's rows side by side in row order, and handles
// become places in that list. A walk then reads a key's rows in one stream
// instead of one link after another, each waiting for the one before it.
// The list names each row by its byte position where every row is known
// to hold all `width` values (set_rows_wide()), else by its row number.
//
// Lifecycle: construct (no row yet), fill: fill() on this thread, or the
// parts below, which index_build runs on up to two threads; then probe,
// from any number of threads at once, and regroup() or list_rows() at most
// once before the first probe. The rows must stay as they are while the
// index lives.
// REQUIRES: fewer than 2^32 - 1 rows; positions not empty, ascending, each
// below width when width > 0.
#ifndef NATJOIN_RELATIONAL_KEY_INDEX_H_
#define NATJOIN_RELATIONAL_KEY_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "relational/key.h"
#include "relational/slot_layout.h"
#include "util/check.h"
#include "util/hash_bits.h"
#include "util/kept_prefetch.h"
#include "util/pod_buffer.h"
#include "util/short_bytes.h"

namespace natjoin {

// No row: what a probe finds for an absent key and what ends a chain.
constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

class key_index {
 public:
  // How the fill of a part of the slots ended.
  enum class part {
    done,
    full,    // more than 7/8 of the part's slots would be taken
    by_row,  // a key repeats, or a row is short: handles must be row numbers
  };

  // An index of no row yet.
  key_index(row_list_view rows, const std::vector<std::uint32_t>& positions, std::size_t width);

  // Inserts every row, on this thread.
  void fill() { insert_all(nullptr); }

  // Whether rows are named by their byte positions rather than their row
  // numbers: the handles, or once listed, the list's entries.
  bool positional() const { return positional_; }
  // The row a handle names.
  row_view row(std::uint32_t handle) const {
    if (listed_) return named_row(rows_, positional_, next_[handle] & kListedRow);
    return named_row(rows_, positional_, handle);
  }

  // Values in a key: the scratch space a probe takes.
  std::size_t key_width() const { return positions_.size(); }
  // The bytes a probe may read: the slots, the links and the rows.
  std::size_t footprint() const {
    return (slots_.size() + next_.size()) * sizeof(std::uint32_t) + rows_.byte_size() +
           rows_.size() * sizeof(std::uint64_t);
  }
  // Distinct keys among the rows. REQUIRES: filled.
  std::size_t distinct_keys() const {
    NJ_CHECK(filled_);
    return keys_;
  }
  // Whether every key is on one row only. REQUIRES: filled.
  bool keys_unique() const {
    NJ_CHECK(filled_);
    return unique_;
  }

  // A filter of the keys' hashes (util/hash_bits.h), from bits of the
  // hash that the slots do not use while there are fewer than 2^32 of
  // them. REQUIRES: filled.
  hash_bits key_bits() const;

  // Copies the rows into *out one key after another, each key's rows in
  // their order, and makes the index refer to *out: the matches of a key
  // then lie side by side in memory instead of scattered over the table.
  // *out must outlive the index and not change.
  // REQUIRES: filled; handles are row numbers.
  void regroup(row_list* out);

  // Lists each key's rows side by side (see above), on two threads when
  // asked and one can start. Costs three passes over the rows and a 4-byte
  // key number per row while it runs, and on two threads a second count
  // per key. REQUIRES: filled; scattered(); fewer than 2^31 rows.
  void list_rows(bool two_threads = false);
  // The same list, sooner: the fill records each row's slot in place of
  // its link (record_slots(), before the first insert), and
  // list_by_slot(), due right after the fill, numbers each row's key by
  // its slot's rank among the taken slots and counts the rows of each, on
  // two threads when asked and one can start, each taking half of the
  // rows. No row then waits for the key of the row before, as in the
  // sweep along the links of list_rows(), which stays on one thread. The
  // result is list_rows()'s, entry for entry (guarded by BM_BuildListed in
  // bench/index_bench.cc). Between the two the index must not be probed.
  // REQUIRES (record_slots): handles are row numbers; no row inserted yet.
  // REQUIRES (list_by_slot): filled; slots recorded; some key repeats;
  // fewer than 2^31 rows.
  void record_slots() {
    NJ_CHECK(!positional_ && !filled_);
    recorded_ = true;
  }
  bool slots_recorded() const { return recorded_; }
  void list_by_slot(bool two_threads = false);
  // Memory of one 4-byte entry per row or more, its pages already touched,
  // that list_rows() takes for its key numbers instead of fresh memory
  // (the hashes of the fill, which would go otherwise). Kept until
  // list_rows() or drop_room(). A coded() fill's codes are kept so too,
  // for the listing's counts, from finish() on.
  void keep_room(pod_buffer<std::uint32_t> room) { room_ = std::move(room); }
  void drop_room() {
    room_ = pod_buffer<std::uint32_t>();
    count_room_ = pod_buffer<std::uint32_t>();
  }
  // Whether list_rows() has run. Then entry(handle) is the list's entry at
  // a handle: the row (entry & kListedRow), its byte position where
  // positional(), else its row number, and kLastListed set on the last row
  // of its key; a key's next row is at handle + 1.
  bool listed() const { return listed_; }
  std::uint32_t entry(std::uint32_t handle) const { return next_[handle]; }
  static constexpr std::uint32_t kLastListed = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kListedRow = kLastListed - 1;

  // --- Probes. They only read the index, so threads may probe at once,
  // each with its own scratch space of key_width() views.

  // The first row whose values equal key (hashed to h), or kNoRow.
  std::uint32_t find(const std::string_view* key, std::uint64_t h,
                     std::string_view* scratch) const {
    NJ_CHECK(filled_);
    const std::uint32_t want = layout_.tag(h);
    for (std::size_t i = layout_.home(h);; i = layout_.step(i)) {
      const std::uint32_t slot = slots_[i];
      if (slot_layout::empty(slot)) return kNoRow;
      if (!layout_.tagged(slot, want)) continue;
      const std::uint32_t head = layout_.handle(slot);
      if (same_key(head, key, scratch)) return head;
    }
  }

  // find() in three steps, so that the memory of many lookups can be fetched
  // at once: prefetch(h) asks for the slot; candidate(h) returns the first
  // row whose slot carries h's tag (kNoRow for none) and asks for its
  // offset, or its bytes (prefetch_handle); confirm() compares the key and
  // goes on probing if it differs.
  void prefetch(std::uint64_t h) const { __builtin_prefetch(slots_.data() + layout_.home(h)); }
  std::uint32_t candidate(std::uint64_t h) const {
    NJ_CHECK(filled_);
    const std::uint32_t want = layout_.tag(h);
    for (std::size_t i = layout_.home(h);; i = layout_.step(i)) {
      const std::uint32_t slot = slots_[i];
      if (slot_layout::empty(slot)) return kNoRow;
      if (layout_.tagged(slot, want)) {
        const std::uint32_t row = layout_.handle(slot);
        prefetch_handle(row);
        return row;
      }
    }
  }
  // Hints that the row a handle names is about to be read: the first asks
  // for the row's offset, or for its bytes when the handle is a position;
  // the second, once the offset has arrived, for its bytes.
  void prefetch_handle(std::uint32_t row) const {
    if (listed_) {
      __builtin_prefetch(next_.data() + row);
    } else if (positional_) {
      rows_.prefetch_from(row);
    } else {
      rows_.prefetch_offset(row);
    }
  }
  void prefetch_row(std::uint32_t row) const {
    if (row == kNoRow) return;
    if (listed_) {
      const std::uint32_t r = next_[row] & kListedRow;
      if (positional_) {
        rows_.prefetch_from(r);
      } else {
        rows_.prefetch_offset(r);
      }
    } else {
      prefetch_named_row(rows_, positional_, row);
    }
  }
  std::uint32_t confirm(std::uint32_t row, const std::string_view* key, std::uint64_t h,
                        std::string_view* scratch) const {
    if (row == kNoRow) return kNoRow;
    if (same_key(row, key, scratch)) return row;
    return find(key, h, scratch);
  }

  // The next row of row's chain, or kNoRow. A link holds the next row plus
  // one, or 0 for none: kNoRow once less one.
  std::uint32_t next(std::uint32_t row) const {
    NJ_CHECK(!recorded_);
    if (listed_) return next_[row] & kLastListed ? kNoRow : row + 1;
    return unique_ ? kNoRow : next_[row] - 1;
  }
  void prefetch_next(std::uint32_t row) const {
    if (!unique_ && !listed_ && row != kNoRow) __builtin_prefetch(next_.data() + row);
  }
  // Whether a key's rows lie scattered over the table, their links with
  // them: some key repeats and the rows were neither regrouped nor listed.
  bool scattered() const { return !unique_ && !grouped_ && !listed_; }

  // --- The fill in parts, as index_build runs it on two threads: hash all
  // rows (hash_rows, by blocks), split_halves(), insert_part() of each half
  // from the hashes, then finish() with the keys of both, or refill() when a
  // half ran full, or by_row_numbers() and both halves again when a half
  // found a repeated key.

  // Stores the upper halves of the hashes of rows [lo, hi) in
  // hashes[lo, hi). Returns whether every one of the rows holds `width`
  // values.
  bool hash_rows(std::size_t lo, std::size_t hi, std::uint32_t* hashes) const;
  // Every row holds `width` values, as hash_rows() found: a listed index
  // may then name its rows by position (with a width of 0, never).
  void set_rows_wide() { rows_wide_ = width_ > 0; }
  // Splits the slots in two halves, each filled by a thread of its own.
  void split_halves() { layout_.split_halves(); }
  // Takes as many slots as about `keys` distinct keys need rather than one
  // per row, never more: the slots of a table whose keys repeat are then
  // fewer, and stay in the caches longer. refill() takes the slots of one
  // per row again when the keys prove more. REQUIRES: no row inserted yet.
  void size_for_keys(std::size_t keys);
  std::size_t part_size() const { return layout_.part_size(); }
  // Inserts every row whose key's slot lies in the part of the slots that
  // starts at `first` (part_size() slots, all empty); `hashes` holds the
  // upper half of every row's hash, or is null for the rows to be hashed
  // here. Stores in *keys_found how many distinct keys the part holds when
  // done; else (full, by_row) leaves the part unusable.
  part insert_part(std::size_t first, const std::uint32_t* hashes, std::size_t* keys_found);
  // Handles become row numbers, and the slots are emptied.
  void by_row_numbers();
  // Fills the whole table again as one part from the rows' hashes, after
  // the keys crowded into one half, or outgrew the slots that
  // size_for_keys() took.
  void refill(const std::uint32_t* hashes);
  // The rows are in: `keys` distinct keys among them.
  void finish(std::size_t keys);
  // Calls f(begin, bytes) for each block of memory the fill is to write out
  // of order: the slots, their codes where coded(), and the links when
  // `links` (they are written only where keys repeat).
  template <typename F>
  void for_fill_memory(bool links, F&& f) {
    f(slots_.data(), slots_.size() * sizeof(std::uint32_t));
    f(codes_.data(), codes_.size() * sizeof(std::uint32_t));
    if (links) f(next_.data(), next_.size() * sizeof(std::uint32_t));
  }
  // Whether the fill compares a row's key with a chain's by their
  // short_value_code() where both have one: a key of one value, handles
  // that are row numbers, and no more slots than rows, so that the codes,
  // 4 bytes a slot, take at most the memory of the rows' hashes.
  bool coded() const { return !codes_.empty(); }

 private:
  // Inserts every row into the empty slots as one part (hashing them here
  // when hashes is null), with row numbers for handles from the first
  // repeated key or short row on.
  void insert_all(const std::uint32_t* hashes);
  // insert_part() with codes (kCoded, where coded()) or without.
  template <bool kCoded>
  part insert_part_as(std::size_t first, const std::uint32_t* hashes, std::size_t* keys_found);
  // The slot holding the chain of row r's key, or the empty slot where it
  // would go. key holds r's key if `decoded`, else room to decode it; with
  // codes (kCoded), code is the key's short_value_code().
  template <bool kCoded>
  std::uint32_t* find_slot(std::uint32_t r, bool decoded, std::string_view* key, std::uint64_t h,
                           std::uint32_t code, std::string_view* scratch);
  // The listing's end, from each row's key number (in the order of their
  // slots), and count[h][key], the rows of each key in half h of the rows
  // ([0, mid) and [mid, n); one half when mid == n): puts each row's entry
  // in its key's place in `list`, on two threads where there are two
  // halves, marks each key's last, and points each slot at its key's
  // first. split_key is the first key in the second half of the slots.
  void put_listed(const std::uint32_t* key_of, std::uint32_t* list,
                  std::uint32_t* const count[2], std::size_t mid, std::uint32_t split_key);
  // Makes codes_ match the slots: all 0 where coded(), else none.
  void reset_codes();
  void set_handles(bool by_position);
  // `cap` empty slots in one part, for handles of the kind taken now.
  void set_slots(std::size_t cap);
  // Hints that the row at the head of the chain in the home slot of a key
  // hashed to h is about to be read: its offset, or once that has arrived
  // its bytes. Handles are row numbers.
  void prefetch_head(std::uint64_t h, bool bytes) const {
    const std::uint32_t slot = slots_[layout_.home(h)];
    if (slot_layout::empty(slot) || !layout_.tagged(slot, layout_.tag(h))) return;
    if (bytes) {
      rows_.prefetch_row(layout_.handle(slot));
    } else {
      rows_.prefetch_offset(layout_.handle(slot));
    }
    keep_prefetches(slot);
  }

  // Key values are views into the table's bytes, so decoding another row
  // into the scratch space leaves them intact.
  bool same_key(std::uint32_t row, const std::string_view* key, std::string_view* scratch) const {
    decode_key(this->row(row), positions_, scratch);
    for (std::size_t i = 0; i < positions_.size(); ++i) {
      if (!same_bytes(scratch[i], key[i])) return false;
    }
    return true;
  }

  row_list_view rows_;
  std::vector<std::uint32_t> positions_;
  std::size_t width_ = 0;    // the values every row of the table should hold
  bool positional_ = false;  // rows are named by byte positions (see positional())
  bool rows_wide_ = false;   // every row is known to hold width_ values
  bool filled_ = false;      // finish() has run: probes may start
  std::size_t keys_ = 0;
  bool unique_ = false;
  bool grouped_ = false;  // regroup() has run
  bool listed_ = false;   // list_rows() has run: next_ holds the list
  bool recorded_ = false;  // next_ holds each row's slot, until list_by_slot()
  slot_layout layout_;
  pod_buffer<std::uint32_t> slots_;
  pod_buffer<std::uint32_t> next_;
  pod_buffer<std::uint32_t> room_;        // for list_rows(), see keep_room()
  pod_buffer<std::uint32_t> count_room_;  // the codes' memory, see keep_room()
  // While the fill runs, the short_value_code() of the key in each taken
  // slot (see coded()): a row is compared with a chain's head by code,
  // without reading the head, which lies most often far off in the table.
  pod_buffer<std::uint32_t> codes_;
};

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_KEY_INDEX_H_
