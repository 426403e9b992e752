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
      const std::size_t held = end_ - pos_;
      char* data = storage_.data();
      if (pos_ > 0) {
        consumed_ += pos_;
        if (held > 0) std::memmove(data, data + pos_, held);
        pos_ = 0;
        end_ = held;
      }
      if (storage_.size() < n) storage_.resize(n);
      buf_ = storage_.data();
    }
    const long got = source_->read(storage_.data() + end_, storage_.size() - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      continue;
    }
    eof_ = true;
    if (got < 0) {
      failed_ = true;
      error_ = source_->error();
    }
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
    const long r = source_->read(dst + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      consumed_ += static_cast<std::size_t>(r);
      continue;
    }
    eof_ = true;
    if (r < 0) {
      failed_ = true;
      error_ = source_->error();
    }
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

bool line_reader::fill() {
  // Move the unread bytes to the front, and grow when they fill the buffer.
  std::size_t held = end_ - pos_;
  char* data = storage_.data();
  if (pos_ > 0) {
    consumed_ += pos_;
    if (held > 0) std::memmove(data, data + pos_, held);
    pos_ = 0;
    end_ = held;
  }
  if (end_ == storage_.size()) {
    storage_.resize(storage_.size() * 2);
    data = storage_.data();
  }
  buf_ = data;
  for (;;) {
    long n = source_->read(data + end_, storage_.size() - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    eof_ = true;
    if (n < 0) {
      failed_ = true;
      error_ = source_->error();
    }
    return false;
  }
}

}  // namespace natjoin
