#include "text/row_splitter.h"

#include <algorithm>

#include "util/check.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace natjoin {

namespace {

// Off the hot path: a line of another width than expected.
[[gnu::noinline, gnu::cold]] void note_width(line_widths* w, std::size_t row, std::size_t values) {
  if (values < w->expected) {
    if (w->narrow++ == 0) w->first_narrow = row;
  } else {
    if (w->wide++ == 0) w->first_wide = row;
  }
}

// The splitter of plain text, for a run of lines (kOneLine false: what
// split_plain_lines() does) or for one line without its line end (what
// split_parts() does). A value's bytes are copied one byte further on as
// they are scanned, and its length goes to the byte just before it once
// its end is found: for a run, that is where the separator or the line
// feed before it stood.
template <bool kOneLine, bool kCount>
std::size_t split_text(std::string_view text, char sep, char refused, row_list* rows,
                       line_widths* widths) {
  const std::size_t n = text.size();
  if (!kOneLine && n == 0) return 0;
  const std::uint64_t base = rows->byte_size();
  unsigned char* out = rows->extend_bytes(n + 1);
  const char* src = text.data();
  std::size_t line = 0;   // where the open line starts
  std::size_t value = 0;  // where the open value starts
  // Separators seen in the open line, against the count a line of the
  // expected width holds: a line of another width is noted off the hot
  // path (reader_bench's BM_ReadBlock_KeptNoted measures what the count
  // costs).
  std::size_t in_line = 0;
  const std::size_t want = kCount ? widths->expected - 1 : 0;
  // Handles the byte at i, a mark; false when the open line is left to
  // the caller.
  auto at_byte = [&](std::size_t i) {
    const std::size_t len = i - value;
    if (len >= 0x80) return false;
    const char c = src[i];
    if (kOneLine || c == sep) {
      out[value] = static_cast<unsigned char>(len);
      value = i + 1;
      ++in_line;
      return true;
    }
    if (c != '\n' || i == line || src[i - 1] == sep) return false;
    out[value] = static_cast<unsigned char>(len);
    rows->add_row_at(base + line);
    line = value = i + 1;
    if constexpr (kCount) {
      if (in_line != want) [[unlikely]]
        note_width(widths, rows->size() - 1, in_line + 1);
    }
    in_line = 0;
    return true;
  };
  auto is_mark = [&](char c) {
    return kOneLine ? c == sep : (c == sep || c == '\n' || c == refused || c == '\r');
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
    __m128i marks = _mm_cmpeq_epi8(bytes, seps);
    if constexpr (!kOneLine) {
      marks = _mm_or_si128(
          _mm_or_si128(marks, _mm_cmpeq_epi8(bytes, feeds)),
          _mm_or_si128(_mm_cmpeq_epi8(bytes, refuseds), _mm_cmpeq_epi8(bytes, returns)));
    }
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
    if (is_mark(c)) {
      open = at_byte(pos);
    } else if (pos + 1 - value >= 0x80) {
      open = false;
    }
  }
  if constexpr (kOneLine) {
    if (!open || n - value >= 0x80) return 0;
    out[value] = static_cast<unsigned char>(n - value);
    rows->add_row_at(base);
    rows->commit_bytes(n + 1);
    return in_line + 1;
  } else {
    rows->commit_bytes(line);
    return line;
  }
}

}  // namespace

std::size_t split_row(std::string_view line, row_list* rows, row_facts* facts,
                      std::uint64_t line_no) {
  // Without quotes a row line is its values between commas, a trailing
  // comma adding none: stored in one step unless a value is long.
  const bool quoted = !line.empty() && std::memchr(line.data(), '\'', line.size()) != nullptr;
  if (!line.empty() && !quoted) {
    std::string_view body = line.back() == ',' ? line.substr(0, line.size() - 1) : line;
    if (std::size_t n = split_parts(body, ',', rows)) return n;
  }
  rows->begin_row();
  std::size_t n = 0;
  const char* end = line.data() + line.size();
  for_each_value(line, [&](std::string_view v) {
    rows->add_value(v);
    ++n;
    if (facts == nullptr || !quoted || v.empty() || v[0] != '\'') return;
    if (v.size() == 1 || v.back() != '\'') {
      if (facts->unclosed++ == 0) facts->first_unclosed = line_no;
    } else if (v.data() + v.size() < end && v.data()[v.size()] != ',') {
      if (facts->after_quote++ == 0) {
        facts->first_after_quote = line_no;
        facts->after_quote_byte = v.data()[v.size()];
      }
    }
  });
  return n;
}

namespace {

// Adds to facts the rows that split_plain_lines() counted as of another
// width, the first of its run being rows[first_row] on line first_line.
[[gnu::noinline, gnu::cold]] void note_widths(const line_widths& w, const row_list& rows,
                                              std::size_t first_row, std::uint64_t first_line,
                                              row_facts* facts) {
  auto tell = [&](std::size_t row, std::size_t count) {
    if (count > 0) {
      facts->widths.note(first_line + (row - first_row), rows[row].size(), w.expected, count);
    }
  };
  tell(w.first_narrow, w.narrow);
  tell(w.first_wide, w.wide);
}

}  // namespace

std::size_t split_plain_lines(std::string_view lines, char sep, char refused, row_list* rows,
                              line_widths* widths) {
  return widths != nullptr ? split_text<false, true>(lines, sep, refused, rows, widths)
                           : split_text<false, false>(lines, sep, refused, rows, nullptr);
}

std::size_t split_parts(std::string_view text, char sep, row_list* rows) {
  return split_text<true, false>(text, sep, sep, rows, nullptr);
}

lines_split split_row_lines(std::string_view text, std::size_t expected, row_list* rows,
                            row_facts* facts) {
  NJ_CHECK(text.empty() || text.back() == '\n');
  lines_split done;
  line_widths widths;
  widths.expected = expected;
  while (done.bytes < text.size()) {
    const std::string_view rest = text.substr(done.bytes);
    const std::size_t before = rows->size();
    const std::size_t taken =
        split_plain_lines(rest, ',', '\'', rows, facts != nullptr ? &widths : nullptr);
    if (taken > 0) {
      if (facts != nullptr && widths.narrow + widths.wide > 0) [[unlikely]] {
        note_widths(widths, *rows, before, done.lines, facts);
        widths = line_widths();
        widths.expected = expected;
      }
      done.bytes += taken;
      done.lines += rows->size() - before;
      continue;
    }
    // A line the plain splitter leaves: split on its own.
    const char* lf = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
    std::string_view line(rest.data(), static_cast<std::size_t>(lf - rest.data()));
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    if (line.empty()) {
      done.empty_line = true;
      break;
    }
    done.crlf = done.crlf || crlf;
    const std::size_t values = split_row(line, rows, facts, done.lines);
    if (facts != nullptr && values != expected) facts->widths.note(done.lines, values, expected, 1);
    done.bytes += static_cast<std::size_t>(lf - rest.data()) + 1;
    ++done.lines;
  }
  return done;
}

present_pages::pieces fresh_pages_for(row_list& rows, std::size_t bytes, std::size_t count,
                                      std::size_t text_bytes) {
  present_pages::pieces p;
  const row_list::spare_room room = rows.spare();
  if (room.bytes_size > bytes) {
    p.add(room.bytes + bytes, room.bytes + bytes + std::min(room.bytes_size - bytes, text_bytes));
  }
  const std::size_t held = rows.size() + count;
  const std::size_t row_bytes =
      held > 0 ? std::max<std::size_t>((rows.byte_size() + bytes) / held, 1) : 16;
  const std::size_t start_bytes = count * room.start_size;
  if (room.starts_size > start_bytes) {
    const std::size_t more = text_bytes / row_bytes * room.start_size;
    p.add(room.starts + start_bytes,
          room.starts + start_bytes + std::min(room.starts_size - start_bytes, more));
  }
  return p;
}

}  // namespace natjoin
