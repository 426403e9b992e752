#include "model/table.h"

#include <cstring>

#include "util/check.h"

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
  NJ_CHECK(k < size());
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

std::size_t row_list::push_split(std::string_view text, char sep) {
  // Each value's length fits one byte, so the encoding is the text itself
  // behind one length byte, with every separator overwritten by the length
  // of the value after it. Separators are looked for in the text, not in
  // the copy just written.
  const std::size_t n = text.size();
  unsigned char* out = bytes_.extend(1 + n);
  unsigned char* len_at = out;
  std::size_t value = 0;  // where the open value starts in text
  std::size_t values = 0;
  auto close = [&](std::size_t stop) {
    std::size_t len = stop - value;
    if (len >= 0x80) return false;
    *len_at = static_cast<unsigned char>(len);
    len_at = out + 1 + stop;
    value = stop + 1;
    ++values;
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
        if (!close(at + static_cast<std::size_t>(__builtin_ctz(hits)))) return 0;
      }
      if (at + 16 == n) break;
    }
    pos = n;
  }
#endif
  if (pos < n) std::memcpy(out + 1 + pos, src + pos, n - pos);
  for (; pos < n; ++pos) {
    if (src[pos] == sep && !close(pos)) return 0;
  }
  if (!close(n)) return 0;
  add_start();
  bytes_.commit(1 + n);
  return values;
}

std::size_t row_list::push_lines(std::string_view lines, char sep, char refused,
                                 line_widths* widths) {
  return widths != nullptr ? push_lines_impl<true>(lines, sep, refused, widths)
                           : push_lines_impl<false>(lines, sep, refused, nullptr);
}

namespace {

// Off the hot path: a line of another width than expected.
[[gnu::noinline, gnu::cold]] void note_width(row_list::line_widths* w, std::size_t row,
                                             std::size_t values) {
  if (values < w->expected) {
    if (w->narrow++ == 0) w->first_narrow = row;
  } else {
    if (w->wide++ == 0) w->first_wide = row;
  }
}

}  // namespace

template <bool kCount>
std::size_t row_list::push_lines_impl(std::string_view lines, char sep, char refused,
                                      line_widths* widths) {
  // The encoding of a line is the line itself one byte further on, behind
  // one length byte, with every separator and the line feed overwritten by
  // the length of the value after it: the line feed's byte becomes the
  // first length of the next line. So the lines are copied as they are
  // scanned and only the lengths are written on top; a value's length goes
  // to the byte just before it once its end is found.
  const std::size_t n = lines.size();
  if (n == 0) return 0;
  const std::uint64_t base = bytes_.size();
  unsigned char* out = bytes_.extend(n + 1);
  const char* src = lines.data();
  std::size_t line = 0;   // where the open line starts
  std::size_t value = 0;  // where the open value starts
  // Separators seen in the open line, against the count a line of the
  // expected width holds: a line of another width is noted off the hot path
  // (reader_bench's BM_ReadBlock_Kept measures what the count costs).
  std::size_t in_line = 0;
  const std::size_t want = kCount ? widths->expected - 1 : 0;
  // Handles the byte at i, one of sep, '\n', refused or '\r'; false when
  // the open line is left to the caller.
  auto at_byte = [&](std::size_t i) {
    const char c = src[i];
    const std::size_t len = i - value;
    if (len >= 0x80) return false;
    if (c == sep) {
      out[value] = static_cast<unsigned char>(len);
      value = i + 1;
      if constexpr (kCount) ++in_line;
      return true;
    }
    if (c != '\n' || i == line || src[i - 1] == sep) return false;
    out[value] = static_cast<unsigned char>(len);
    add_start_at(base + line);
    line = value = i + 1;
    if constexpr (kCount) {
      if (in_line != want) [[unlikely]] note_width(widths, size() - 1, in_line + 1);
      in_line = 0;
    }
    return true;
  };
  std::size_t pos = 0;
  bool open = true;
#if defined(__SSE2__)
  const __m128i seps = _mm_set1_epi8(sep);
  const __m128i feeds = _mm_set1_epi8('\n');
  const __m128i refuseds = _mm_set1_epi8(refused);
  const __m128i returns = _mm_set1_epi8('\r');
  for (; open && pos + 16 <= n; pos += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + pos));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 + pos), bytes);
    const __m128i marks = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, seps), _mm_cmpeq_epi8(bytes, feeds)),
        _mm_or_si128(_mm_cmpeq_epi8(bytes, refuseds), _mm_cmpeq_epi8(bytes, returns)));
    unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(marks));
    for (; hits != 0 && open; hits &= hits - 1) {
      open = at_byte(pos + static_cast<std::size_t>(__builtin_ctz(hits)));
    }
    // A value already too long leaves its line to the caller now, not after
    // a scan (and a copy) to its end, however long the line.
    if (pos + 16 - value >= 0x80) open = false;
  }
#endif
  for (; open && pos < n; ++pos) {
    const char c = src[pos];
    out[1 + pos] = static_cast<unsigned char>(c);
    if (c == sep || c == '\n' || c == refused || c == '\r') {
      open = at_byte(pos);
    } else if (pos + 1 - value >= 0x80) {
      open = false;
    }
  }
  bytes_.commit(line);
  return line;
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

void row_list::append(row_list_view rows) {
  if (rows.empty()) return;
  NJ_CHECK(rows.bytes_ != bytes_.data());
  const std::uint64_t base = bytes_.size();
  bytes_.append(rows.bytes_, rows.byte_size_);
  if (!wide_ && base + rows.byte_size_ <= narrow_limit_) {
    starts_.reserve(starts_.size() + rows.size());
  }
  for (std::size_t i = 0; i < rows.size(); ++i) add_start_at(base + rows.start(i));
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
