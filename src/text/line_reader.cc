#include "text/line_reader.h"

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
  // The input ended: what is left is a last line without a line feed.
  scanned_ = 0;
  if (pos_ == end_) return false;
  *line = std::string_view(buf_ + pos_, end_ - pos_);
  pos_ = end_;
  return true;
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
