// Comparing and copying short byte strings without a library call. Most
// keys and values are a few bytes long, and a call to memcmp or memcpy costs
// as much as the work; here lengths 4 to 16 take two overlapping loads of a
// word or half-word each. No load reads outside the strings. Guarded by
// BM_WriteChainRows_Pair in bench/join_bench.cc.
#ifndef NATJOIN_UTIL_SHORT_BYTES_H_
#define NATJOIN_UTIL_SHORT_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace natjoin {

// Whether a and b hold the same bytes.
inline bool same_bytes(std::string_view a, std::string_view b) {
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

// Copies value to p, where the caller has made room for value.size()
// bytes (render_row checks the room of its whole row).
inline void copy_bytes(std::string_view value, char* p) {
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

}  // namespace natjoin

#endif  // NATJOIN_UTIL_SHORT_BYTES_H_
