// An estimate of how many distinct values a stream of 32-bit hashes holds
// (HyperLogLog: 4,096 one-byte registers, a standard error of about
// 1.6%), so that an index can size its slots for its keys rather than for
// its rows before it inserts any (relational/index_build.cc). Sketches of
// parts of a stream merge into the sketch of the whole.
#ifndef NATJOIN_UTIL_DISTINCT_SKETCH_H_
#define NATJOIN_UTIL_DISTINCT_SKETCH_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace natjoin {

class distinct_sketch {
 public:
  static constexpr int kIndexBits = 12;
  static constexpr std::size_t kRegisters = std::size_t{1} << kIndexBits;

  // Counts a hash whose 32 bits are evenly spread.
  void add(std::uint32_t h) {
    const std::uint32_t rest = h << kIndexBits;
    // The rank: where the first 1 is among the bits below the index, or
    // one beyond them when they are all 0.
    const int rank = rest == 0 ? 32 - kIndexBits + 1 : std::countl_zero(rest) + 1;
    std::uint8_t& r = registers_[h >> (32 - kIndexBits)];
    r = std::max(r, static_cast<std::uint8_t>(rank));
  }

  void merge(const distinct_sketch& other) {
    for (std::size_t i = 0; i < kRegisters; ++i) {
      registers_[i] = std::max(registers_[i], other.registers_[i]);
    }
  }

  // About how many distinct hashes were added: within a few percent from
  // about 10,000 up to about 100 million; below, it errs high. The usual
  // correction for few values takes a logarithm, and the math library
  // would cost the program time to load it and 900 KB of address space,
  // which a run under a tight memory limit cannot spare.
  double estimate() const {
    double sum = 0;
    for (const std::uint8_t r : registers_) {
      sum += 1.0 / static_cast<double>(std::uint64_t{1} << r);
    }
    constexpr double m = kRegisters;
    return 0.7213 / (1 + 1.079 / m) * m * m / sum;
  }

 private:
  std::array<std::uint8_t, kRegisters> registers_{};
};

}  // namespace natjoin

#endif  // NATJOIN_UTIL_DISTINCT_SKETCH_H_
