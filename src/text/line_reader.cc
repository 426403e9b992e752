#include "text/line_reader.h"

#include <algorithm>

#include "util/check.h"

namespace natjoin {

line_reader::line_reader(std::string_view bytes)
    : buf_(bytes.data()), end_(bytes.size()), total_(bytes.size()), eof_(true) {}

line_reader::line_reader(byte_source* source, std::size_t block_size)
    : source_(source), block_size_(block_size < 16 ? 16 : block_size) {
  storage_.resize(block_size_);
  buf_ = storage_.data();
  if (source_ == nullptr) {
    eof_ = true;
  } else {
    total_ = source_->size_hint();
  }
}

bool line_reader::next_slow(std::string_view* line) {
  for (;;) {
    // Everything from pos_ to end_ holds no line feed.
    scanned_ = end_ - pos_;
    if (eof_ || !fill()) break;
    const char* begin = buf_ + pos_;
    if (std::memchr(begin + scanned_, '\n', end_ - pos_ - scanned_) != nullptr) {
      return next(line);
    }
  }
  // The input ended: what is left is a last line without a line feed. A
  // read that failed leaves no last line: the bytes held may stop anywhere
  // in one, and a line of them would end where the input did not.
  scanned_ = 0;
  if (pos_ == end_ || failed_) return false;
  *line = std::string_view(buf_ + pos_, end_ - pos_);
  pos_ = end_;
  return true;
}

std::string_view line_reader::hold(std::size_t n) {
  while (!eof_ && end_ - pos_ < n) {
    // Room for n bytes, the unread ones at the front.
    if (storage_.size() - pos_ < n) {
      to_front();
      if (storage_.size() < n) storage_.resize(n);
      buf_ = storage_.data();
    }
    end_ += read_source(storage_.data() + end_, storage_.size() - end_);
  }
  return held();
}

std::size_t line_reader::take(char* dst, std::size_t n) {
  const std::size_t from_buffer = std::min(n, end_ - pos_);
  if (from_buffer > 0) std::memcpy(dst, buf_ + pos_, from_buffer);
  pos_ += from_buffer;
  scanned_ = 0;
  std::size_t got = from_buffer;
  while (got < n && !eof_) {
    const std::size_t r = read_source(dst + got, n - got);
    got += r;
    consumed_ += r;
  }
  return got;
}

void line_reader::put_back(std::string_view bytes) {
  const std::size_t n = bytes.size();
  scanned_ = 0;
  if (source_ == nullptr) {
    // They came from the bytes of the input, just before pos_.
    NJ_CHECK(n <= pos_ && std::memcmp(buf_ + pos_ - n, bytes.data(), n) == 0);
    pos_ -= n;
    return;
  }
  const std::size_t held = end_ - pos_;
  if (n > pos_) {
    if (storage_.size() < n + held) storage_.resize(n + held);
    char* data = storage_.data();
    if (held > 0) std::memmove(data + n, data + pos_, held);
    // The buffer's start moves n - pos_ bytes back into the input.
    consumed_ -= n - pos_;
    pos_ = n;
    end_ = n + held;
    buf_ = data;
  }
  pos_ -= n;
  std::memcpy(storage_.data() + pos_, bytes.data(), n);
}

void line_reader::to_front() {
  const std::size_t held = end_ - pos_;
  if (pos_ == 0) return;
  consumed_ += pos_;
  if (held > 0) std::memmove(storage_.data(), storage_.data() + pos_, held);
  pos_ = 0;
  end_ = held;
}

std::size_t line_reader::read_source(char* dst, std::size_t n) {
  const long got = source_->read(dst, n);
  if (got > 0) return static_cast<std::size_t>(got);
  eof_ = true;
  if (got < 0) {
    failed_ = true;
    error_ = source_->error();
  }
  return 0;
}

bool line_reader::fill() {
  // The unread bytes to the front, and the buffer grown when they fill it.
  to_front();
  if (end_ == storage_.size()) storage_.resize(storage_.size() * 2);
  buf_ = storage_.data();
  const std::size_t got = read_source(storage_.data() + end_, storage_.size() - end_);
  end_ += got;
  return got > 0;
}

}  // namespace natjoin
