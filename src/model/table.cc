#include "model/table.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace natjoin {

std::size_t row_view::size() const {
  row_view walk = *this;
  std::string_view value;
  std::size_t n = 0;
  while (walk.next(&value)) ++n;
  return n;
}

std::string_view row_view::operator[](std::size_t k) const {
  row_view walk = *this;
  std::string_view value;
  for (std::size_t i = 0; i <= k; ++i) walk.next(&value);
  return value;
}

std::vector<std::string> row_view::to_strings() const {
  std::vector<std::string> out;
  row_view walk = *this;
  std::string_view value;
  while (walk.next(&value)) out.emplace_back(value);
  return out;
}

void row_list::add_value(std::string_view value) {
  // At most 10 bytes of length for a 64-bit size.
  unsigned char* p = bytes_.extend(10 + value.size());
  unsigned char* start = p;
  std::size_t len = value.size();
  while (len >= 0x80) {
    *p++ = static_cast<unsigned char>(len | 0x80);
    len >>= 7;
  }
  *p++ = static_cast<unsigned char>(len);
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  bytes_.commit(static_cast<std::size_t>(p - start) + value.size());
}

bool row_list::push_split(std::string_view text, char sep) {
  // Each value's length fits one byte, so the encoding is the text itself
  // behind one length byte, with every separator overwritten by the length
  // of the value after it. Separators are looked for in the text, not in
  // the copy just written.
  const std::size_t n = text.size();
  unsigned char* out = bytes_.extend(1 + n);
  unsigned char* len_at = out;
  std::size_t value = 0;  // where the open value starts in text
  auto close = [&](std::size_t stop) {
    std::size_t len = stop - value;
    if (len >= 0x80) return false;
    *len_at = static_cast<unsigned char>(len);
    len_at = out + 1 + stop;
    value = stop + 1;
    return true;
  };
  const char* src = text.data();
  std::size_t pos = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i wanted = _mm_set1_epi8(sep);
    // Whole blocks, then the last 16 bytes with the ones already seen
    // masked off. Bytes are copied as they are scanned, so that a line
    // given up on (a long value) is not copied to its end first.
    for (;; pos += 16) {
      std::size_t at = pos + 16 <= n ? pos : n - 16;
      if (at == pos) {
        std::memcpy(out + 1 + pos, src + pos, 16);
      } else {
        std::memcpy(out + 1 + pos, src + pos, n - pos);
      }
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
      unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)));
      hits &= 0xffffu << (pos - at);
      for (; hits != 0; hits &= hits - 1) {
        if (!close(at + static_cast<std::size_t>(__builtin_ctz(hits)))) return false;
      }
      if (at + 16 == n) break;
    }
    pos = n;
  }
#endif
  if (pos < n) std::memcpy(out + 1 + pos, src + pos, n - pos);
  for (; pos < n; ++pos) {
    if (src[pos] == sep && !close(pos)) return false;
  }
  if (!close(n)) return false;
  add_start();
  bytes_.commit(1 + n);
  return true;
}

void row_list::push_back(std::initializer_list<std::string_view> values) {
  begin_row();
  for (std::string_view v : values) add_value(v);
}

void row_list::push_back(const std::vector<std::string>& values) {
  begin_row();
  for (const std::string& v : values) add_value(v);
}

void row_list::push_back(row_view row) {
  begin_row();
  std::string_view encoded = row.bytes();
  bytes_.append(reinterpret_cast<const unsigned char*>(encoded.data()),
                encoded.size());
}

void row_list::widen() {
  wide_starts_.reserve(starts_.size() + starts_.size() / 2 + 16);
  for (std::size_t i = 0; i < starts_.size(); ++i) wide_starts_.push_back(starts_[i]);
  starts_ = pod_buffer<std::uint32_t>();
  wide_ = true;
}

bool operator==(const row_list& a, const row_list& b) {
  if (a.size() != b.size() || a.bytes_.size() != b.bytes_.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.start(i) != b.start(i)) return false;
  }
  return a.bytes_.size() == 0 ||
         std::memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) == 0;
}

}  // namespace natjoin
