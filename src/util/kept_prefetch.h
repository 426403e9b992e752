// Prefetches that the compiler keeps.
//
// A call whose only effect is __builtin_prefetch can be taken for dead code
// and deleted whole: GCC 12 deleted every call of key_index::prefetch_head
// from the index fill once the fill became a function template, and a fill
// of repeated keys took twice the time (bench/SHAPES.md, "A compiler
// trap"). A function that asks for memory ahead ends with keep_prefetches(),
// an empty assembly statement that reads a value of the function: it costs
// no instruction, and the compiler may delete neither it nor the call.
#ifndef NATJOIN_UTIL_KEPT_PREFETCH_H_
#define NATJOIN_UTIL_KEPT_PREFETCH_H_

namespace natjoin {

template <typename T>
inline void keep_prefetches(T value) {
#if defined(__GNUC__) || defined(__clang__)
  asm volatile("" : : "r"(value));
#else
  static_cast<void>(value);
#endif
}

}  // namespace natjoin

#endif  // NATJOIN_UTIL_KEPT_PREFETCH_H_
