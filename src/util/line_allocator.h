// Cache-line allocation: blocks of whole 64-byte lines, so that a block
// shares no line with any other. Two threads at work on one join (filling an
// index's halves, formatting rows) each write their own state for every row;
// a line holding state of both would pass between the cores on each write.
// Guarded by BM_WriteChainRows_Cross in bench/join_bench.cc.
#ifndef NATJOIN_UTIL_LINE_ALLOCATOR_H_
#define NATJOIN_UTIL_LINE_ALLOCATOR_H_

#include <cstddef>
#include <new>
#include <vector>

namespace natjoin {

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

}  // namespace natjoin

#endif  // NATJOIN_UTIL_LINE_ALLOCATOR_H_
