// Finding the next empty line in a stretch of text without visiting each
// line: the block map (text/block_map.h) looks for the ends of blocks of
// millions of short rows, where a memchr per line costs more than reading
// the bytes. Sixteen bytes are compared at a time with SSE2, which every
// x86-64 processor has; other machines take the plain loop. Guarded by
// BM_MapBlocks in bench/reader_bench.cc.
#ifndef NATJOIN_UTIL_BLANK_LINES_H_
#define NATJOIN_UTIL_BLANK_LINES_H_

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace natjoin {

// The index of the first "\n\n" or "\n\r\n" that lies wholly within
// [p, p + n): the line feed that ends a line and is followed by an empty
// line (a carriage return directly before a line feed belongs to the line
// end). n when there is none.
inline std::size_t find_blank_line(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  // Each load of 16 bytes at i, i + 1 and i + 2 stays within the n bytes.
  for (; i + 18 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i a_lf = _mm_cmpeq_epi8(a, lf);
    const __m128i b_lf = _mm_cmpeq_epi8(b, lf);
    int hits = _mm_movemask_epi8(_mm_and_si128(a_lf, b_lf));
    const __m128i b_cr = _mm_cmpeq_epi8(b, cr);
    if (_mm_movemask_epi8(_mm_and_si128(a_lf, b_cr)) != 0) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
      const __m128i c_lf = _mm_cmpeq_epi8(c, lf);
      hits |= _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a_lf, b_cr), c_lf));
    }
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  for (; i + 1 < n; ++i) {
    if (p[i] != '\n') continue;
    if (p[i + 1] == '\n') return i;
    if (p[i + 1] == '\r' && i + 2 < n && p[i + 2] == '\n') return i;
  }
  return n;
}

}  // namespace natjoin

#endif  // NATJOIN_UTIL_BLANK_LINES_H_
