// A one-hash Bloom filter: a bitmap with one bit set per hash inserted. A
// clear bit means the hash was never inserted; a set bit means it may have
// been. It goes in front of a hash lookup that mostly finds nothing: such a
// lookup reads slots until an empty one, and whether it goes on at each is
// a branch that goes either way at random, a mispredicted branch a row or
// more; the bitmap answers most of them with one read and a branch that
// nearly always goes the same way (large-first and star in
// bench/shapes.py). At 32 bits per hash about one absent hash in 32 gets
// through.
//
// The bit of hash h is taken from h >> shift, so that it can draw on bits
// the lookup behind it does not use to pick its slot.
#ifndef NATJOIN_UTIL_HASH_BITS_H_
#define NATJOIN_UTIL_HASH_BITS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "util/check.h"
#include "util/pod_buffer.h"

namespace natjoin {

class hash_bits {
 public:
  // Bits per hash inserted.
  static constexpr std::size_t kBitsPerHash = 32;

  // A filter with no room for hashes, which answers yes to every hash.
  hash_bits() = default;
  // Room for about `hashes` hashes at kBitsPerHash each (at least 2^12
  // bits, at most 2^30), drawn from h >> shift. REQUIRES: shift < 64.
  hash_bits(std::size_t hashes, int shift) : shift_(shift) {
    NJ_CHECK(shift >= 0 && shift < 64);
    const int bits = std::clamp(static_cast<int>(std::bit_width(hashes * kBitsPerHash)), 12, 30);
    words_.assign_zeros(std::size_t{1} << (bits - 6));
    mask_ = (std::uint64_t{1} << bits) - 1;
  }

  void insert(std::uint64_t h) {
    NJ_CHECK(!words_.empty());
    const std::uint64_t b = (h >> shift_) & mask_;
    words_[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
  // The filter's bits as a value, to be kept in registers through a loop
  // whose stores the compiler cannot tell from the filter's fields.
  struct view {
    const std::uint64_t* words;
    std::uint64_t mask;
    int shift;

    // False only when h was never inserted.
    bool may_hold(std::uint64_t h) const {
      const std::uint64_t b = (h >> shift) & mask;
      return (words[b >> 6] >> (b & 63) & 1) != 0;
    }
    void prefetch(std::uint64_t h) const {
      __builtin_prefetch(words + (((h >> shift) & mask) >> 6));
    }
  };
  // The empty filter's view is one word of ones, so that a loop asks no
  // more than the bit.
  view bits() const {
    static constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
    if (words_.empty()) return {&kAllOnes, 0, 0};
    return {words_.data(), mask_, shift_};
  }

  bool may_hold(std::uint64_t h) const { return bits().may_hold(h); }
  void prefetch(std::uint64_t h) const { bits().prefetch(h); }

 private:
  pod_buffer<std::uint64_t> words_;
  std::uint64_t mask_ = 0;
  int shift_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_UTIL_HASH_BITS_H_
