// Finding, at the front of a stretch of row lines, the longest run of whole
// lines that are plain: not empty, not ending in a comma, and holding
// neither a quote nor a carriage return. A plain line's values are exactly
// its bytes between commas, so such a run can be checked and stored from
// its text alone (the read sieve's lines, relational/read_sieve.h). The
// scan takes sixteen bytes at a time with SSE2, which every x86-64
// processor has; other machines take the plain loop. Guarded by
// BM_PlainLines in bench/reader_bench.cc.
#ifndef NATJOIN_TEXT_PLAIN_LINES_H_
#define NATJOIN_TEXT_PLAIN_LINES_H_

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace natjoin {

struct plain_run {
  std::size_t bytes = 0;  // up to and with the last line's '\n'
  std::size_t lines = 0;
};

// The plain lines at the front of [p, p + n), which starts a line.
inline plain_run plain_lines(const char* p, std::size_t n) {
  plain_run run;
  std::size_t i = 0;
  // Whether the byte before i is a line feed (or i starts the text), and
  // whether it is a comma: a line feed there ends an empty line, or a
  // line ending in a comma.
  bool after_lf = true, after_comma = false;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i quote = _mm_set1_epi8('\'');
  const __m128i cr = _mm_set1_epi8('\r');
  // Line feeds are counted in bytes, one per place in 16, summed before a
  // byte could overflow and at the end (a popcount is no instruction of
  // every x86-64 processor).
  const __m128i zero = _mm_setzero_si128();
  __m128i counts = zero;
  int pending = 0;
  auto add_counts = [&] {
    const __m128i sums = _mm_sad_epu8(counts, zero);
    run.lines += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    counts = zero;
    pending = 0;
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i is_lf = _mm_cmpeq_epi8(b, lf);
    const unsigned feeds = static_cast<unsigned>(_mm_movemask_epi8(is_lf));
    const unsigned commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, comma)));
    const unsigned odd = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, cr))));
    const unsigned bad =
        odd | (feeds & ((feeds << 1) | (after_lf ? 1u : 0u))) |
        (feeds & ((commas << 1) | (after_comma ? 1u : 0u)));
    if (bad != 0) {
      // The line holding the first bad byte is not plain; the lines before
      // it are.
      add_counts();
      unsigned before = feeds & ((1u << __builtin_ctz(bad)) - 1);
      if (before != 0) run.bytes = i + 32 - static_cast<std::size_t>(__builtin_clz(before));
      for (; before != 0; before &= before - 1) ++run.lines;
      return run;
    }
    if (feeds != 0) run.bytes = i + 32 - static_cast<std::size_t>(__builtin_clz(feeds));
    counts = _mm_sub_epi8(counts, is_lf);
    if (++pending == 255) add_counts();
    after_lf = (feeds >> 15) != 0;
    after_comma = (commas >> 15) != 0;
  }
  add_counts();
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '\'' || c == '\r') return run;
    if (c == '\n') {
      if (after_lf || after_comma) return run;
      run.bytes = i + 1;
      ++run.lines;
    }
    after_lf = c == '\n';
    after_comma = c == ',';
  }
  return run;
}

// Splits whole plain lines, [p, p + n) ending in '\n', at the sep bytes:
// calls on_value(k, value) for the k-th value of a line (from 0), then
// on_line(start, values) at the line's end, start being where the line
// begins in p.
template <typename OnValue, typename OnLine>
inline void split_plain_lines(const char* p, std::size_t n, char sep, OnValue on_value,
                              OnLine on_line) {
  std::size_t line = 0, value = 0, k = 0;
  auto at = [&](std::size_t i, bool feed) {
    on_value(k, std::string_view(p + value, i - value));
    value = i + 1;
    if (feed) {
      on_line(line, k + 1);
      line = value;
      k = 0;
    } else {
      ++k;
    }
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i seps = _mm_set1_epi8(sep);
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, lf)));
    unsigned marks =
        feeds | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, seps)));
    for (; marks != 0; marks &= marks - 1) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(marks));
      at(i + bit, (feeds >> bit & 1) != 0);
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\n' || p[i] == sep) at(i, p[i] == '\n');
  }
}

}  // namespace natjoin

#endif  // NATJOIN_TEXT_PLAIN_LINES_H_
