#include "text/block_map.h"

#include <algorithm>
#include <cstring>

#include "util/blank_lines.h"
#include "util/check.h"
#include "util/pod_buffer.h"

namespace natjoin {

namespace {

// A window of the input, read at offsets; moves forward as it is asked for
// bytes beyond it.
class window {
 public:
  window(byte_source& src, std::uint64_t size, std::size_t bytes, const std::atomic<bool>* stop)
      : src_(src), size_(size), bytes_(bytes), stop_(stop) {
    buf_.resize(bytes);
  }

  bool failed() const { return failed_; }

  // The offset of the first line feed at or after from, or size_.
  std::uint64_t find_lf(std::uint64_t from) {
    while (from < size_ && hold(from)) {
      const char* p = at(from);
      const std::size_t n = static_cast<std::size_t>(end_ - from);
      if (const void* lf = std::memchr(p, '\n', n)) {
        return from + static_cast<std::uint64_t>(static_cast<const char*>(lf) - p);
      }
      from = end_;
    }
    return size_;
  }

  // The offset of the first "\n\n" or "\n\r\n" at or after from, or size_.
  std::uint64_t find_blank(std::uint64_t from) {
    while (from < size_ && hold(from)) {
      const std::size_t n = static_cast<std::size_t>(end_ - from);
      const std::size_t i = find_blank_line(at(from), n);
      if (i < n) return from + i;
      if (end_ == size_) break;
      // A match may begin in the window's last two bytes.
      from = end_ - std::min<std::uint64_t>(2, n);
      if (!hold_from(from)) break;
    }
    return size_;
  }

  // The byte at offset i, or -1 at or past the end.
  int byte(std::uint64_t i) {
    if (i >= size_ || !hold(i)) return -1;
    return static_cast<unsigned char>(*at(i));
  }

  // Appends the bytes [from, to) to *out.
  void copy(std::uint64_t from, std::uint64_t to, std::string* out) {
    while (from < to && hold(from)) {
      const std::uint64_t stop = std::min(to, end_);
      out->append(at(from), static_cast<std::size_t>(stop - from));
      from = stop;
    }
  }

 private:
  const char* at(std::uint64_t i) const { return buf_.data() + (i - begin_); }

  // Whether byte i is held, reading the window from i when it is not.
  bool hold(std::uint64_t i) { return (i >= begin_ && i < end_) || hold_from(i); }

  bool hold_from(std::uint64_t i) {
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) failed_ = true;
    if (failed_) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes_, size_ - i));
    if (!read_fully_at(src_, i, buf_.data(), want)) {
      failed_ = true;  // a failure, or a file shorter than it was
      return false;
    }
    begin_ = i;
    end_ = i + want;
    return want > 0;
  }

  byte_source& src_;
  std::uint64_t size_;
  std::size_t bytes_;
  const std::atomic<bool>* stop_;
  pod_buffer<char> buf_;
  std::uint64_t begin_ = 0, end_ = 0;  // the bytes held
  bool failed_ = false;
};

}  // namespace

bool map_blocks(byte_source& src, std::uint64_t size, std::vector<block_span>* blocks,
                std::size_t window_bytes, const std::atomic<bool>* stop) {
  NJ_CHECK(src.positional() && window_bytes >= 4);
  blocks->clear();
  window w(src, size, window_bytes, stop);
  // The offset just past the line starting at `from`, and where its text
  // ends (before its line end).
  auto line_at = [&](std::uint64_t from, std::uint64_t* text_end) {
    const std::uint64_t lf = w.find_lf(from);
    if (lf == size) {
      *text_end = size;
      return size;
    }
    *text_end = lf > from && w.byte(lf - 1) == '\r' ? lf - 1 : lf;
    return lf + 1;
  };
  std::uint64_t pos = 0, text_end = 0;
  for (int skipped = 0; skipped < 2 && pos < size; ++skipped) pos = line_at(pos, &text_end);
  while (pos < size && !w.failed()) {
    const std::uint64_t next = line_at(pos, &text_end);
    if (text_end == pos) {  // an empty line before a header
      pos = next;
      continue;
    }
    if (text_end - pos > kMaxMappedHeader) return false;
    block_span span;
    span.begin = pos;
    w.copy(pos, text_end, &span.header);
    if (span.header.rfind(')') == 0) {  // no rows: the next line starts a block
      span.end = next;
      blocks->push_back(std::move(span));
      pos = next;
      continue;
    }
    // The rows end at the first empty line: one right after the header, or
    // a line feed followed by one.
    std::uint64_t blank = next;
    if (!(w.byte(next) == '\n' || (w.byte(next) == '\r' && w.byte(next + 1) == '\n'))) {
      const std::uint64_t lf = w.find_blank(next);
      blank = lf == size ? size : lf + 1;
    }
    span.end = blank == size ? size : line_at(blank, &text_end);
    pos = span.end;
    blocks->push_back(std::move(span));
  }
  return !w.failed();
}

}  // namespace natjoin
