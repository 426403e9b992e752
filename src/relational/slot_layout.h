// The slots of a key_index: a power-of-two array of 32-bit slots, probed
// linearly from a key's home slot. A slot is
//
//   [ tag: upper bits of the key's hash | handle + 1: low bits ]
//
// 0 is the empty slot. The handle names the first row of the key's chain:
// a row number, or the byte where the row's encoding starts. The handle
// takes as few low bits as hold every handle of the table; the tag, the
// same bits of the upper half of the key's hash, takes the rest and tells
// most other keys apart without a look at their rows. With row numbers the
// tag keeps 8 bits or more up to 2^24 rows and shrinks beyond, where more
// probes compare keys; byte positions are taken only while they leave it
// kMinPositionTagBits or more. 4-byte slots with the tag inside, rather
// than 8-byte slots of a row number and a whole 32-bit tag, keep the
// slots of a large index in the caches longer (bench/RESULTS.md; guarded
// by BM_WriteChainRows_Pair and BM_IndexFill in bench/).
//
// The slots may be split in two halves, each probed within itself, so that
// a thread of its own can fill each half without locks: a key's chain then
// lives in the half its hash picks.
#ifndef NATJOIN_RELATIONAL_SLOT_LAYOUT_H_
#define NATJOIN_RELATIONAL_SLOT_LAYOUT_H_

#include <bit>
#include <cstddef>
#include <cstdint>

#include "util/check.h"

namespace natjoin {

class slot_layout {
 public:
  // Byte positions are handles only in tables of up to 2^kMaxPositionBits
  // bytes, which leaves the tag 5 bits.
  static constexpr int kMaxPositionBits = 27;

  // The slot count for `rows` rows: a power of two, at most 3/4 taken.
  static std::size_t slots_for(std::size_t rows) {
    std::size_t cap = 16;
    while (cap < rows + rows / 3 + 1) cap *= 2;
    return cap;
  }

  slot_layout() = default;
  // `slots` slots, one part; handles below 2^handle_bits.
  // REQUIRES: slots a power of two; handle_bits <= 32.
  slot_layout(std::size_t slots, int handle_bits) : mask_(slots - 1), half_mask_(slots - 1) {
    NJ_CHECK(std::has_single_bit(slots));
    set_handle_bits(handle_bits);
  }

  // Handles from now on take `bits` bits (the bit width of the largest
  // handle plus one). REQUIRES: bits <= 32.
  void set_handle_bits(int bits) {
    NJ_CHECK(bits >= 0 && bits <= 32);
    handle_mask_ = static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1);
    tag_mask_ = ~handle_mask_;
  }

  std::size_t size() const { return mask_ + 1; }

  // Two halves, each probed within itself; or one part again.
  void split_halves() { half_mask_ = (mask_ + 1) / 2 - 1; }
  void join_halves() { half_mask_ = mask_; }
  // Slots per part: all of them, or half when split.
  std::size_t part_size() const { return half_mask_ + 1; }
  // The first slot of the part that a key hashed to h lives in.
  std::size_t part_of(std::uint64_t h) const { return home(h) & ~half_mask_; }

  // The tag of a key hashed to h.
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
  // The next slot to look at after slot i: the probe stays in i's part.
  std::size_t step(std::size_t i) const { return (i & ~half_mask_) | ((i + 1) & half_mask_); }

  // Whether a slot holds no chain.
  static bool empty(std::uint32_t slot) { return slot == 0; }
  // Whether slot's tag is `tag`.
  bool tagged(std::uint32_t slot, std::uint32_t tag) const { return (slot & tag_mask_) == tag; }
  // The slot's handle plus one, 0 for an empty slot: the form in which a
  // row's link names the next row of its chain.
  std::uint32_t link(std::uint32_t slot) const { return slot & handle_mask_; }
  // The handle a slot holds. REQUIRES: !empty(slot).
  std::uint32_t handle(std::uint32_t slot) const {
    NJ_CHECK(!empty(slot));
    return (slot & handle_mask_) - 1;
  }
  // A slot for a key hashed to h whose chain starts at `handle`.
  std::uint32_t make(std::uint64_t h, std::uint64_t handle) const {
    NJ_CHECK(handle < handle_mask_);
    return tag(h) | (static_cast<std::uint32_t>(handle) + 1);
  }
  // The slot with its handle replaced.
  std::uint32_t with_handle(std::uint32_t slot, std::uint32_t handle) const {
    return (slot & tag_mask_) | (handle + 1);
  }

 private:
  std::size_t mask_ = 0;
  std::size_t half_mask_ = 0;
  std::uint32_t handle_mask_ = 0;  // a slot's bits that hold its handle plus one
  std::uint32_t tag_mask_ = 0;     // and those that hold its tag
};

}  // namespace natjoin

#endif  // NATJOIN_RELATIONAL_SLOT_LAYOUT_H_
