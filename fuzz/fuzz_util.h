// Helpers shared by the fuzz targets.
#ifndef NATJOIN_FUZZ_FUZZ_UTIL_H_
#define NATJOIN_FUZZ_FUZZ_UTIL_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/line_reader.h"

// A failed check is a finding: print what failed and abort, so that libFuzzer
// keeps the input.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace natjoin::fuzz {

// Hands out the bytes of data in pieces of the given sizes (cycled; a size of
// 0 counts as 1), and optionally fails after fail_after bytes.
class chunked_source : public byte_source {
 public:
  chunked_source(std::string_view data, std::vector<std::size_t> sizes,
                 std::size_t fail_after = std::string_view::npos)
      : data_(data), sizes_(std::move(sizes)), fail_after_(fail_after) {
    if (sizes_.empty()) sizes_.push_back(1);
  }

  long read(char* buf, std::size_t n) override {
    if (pos_ >= fail_after_) return -1;
    std::size_t piece = sizes_[next_++ % sizes_.size()];
    if (piece == 0) piece = 1;
    if (piece > n) piece = n;
    if (piece > data_.size() - pos_) piece = data_.size() - pos_;
    if (fail_after_ != std::string_view::npos && piece > fail_after_ - pos_)
      piece = fail_after_ - pos_;
    for (std::size_t i = 0; i < piece; ++i) buf[i] = data_[pos_ + i];
    pos_ += piece;
    return static_cast<long>(piece);
  }
  int error() const override { return 5; }  // EIO

 private:
  std::string_view data_;
  std::vector<std::size_t> sizes_;
  std::size_t fail_after_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
};

// A regular file's bytes: read in pieces as chunked_source does, and at
// any offset, at most `piece` bytes a read.
class file_source : public chunked_source {
 public:
  file_source(std::string_view data, std::vector<std::size_t> sizes, std::size_t piece)
      : chunked_source(data, std::move(sizes)), data_(data), piece_(piece == 0 ? 1 : piece) {}
  std::size_t size_hint() const override { return data_.size(); }
  bool positional() const override { return true; }
  long read_at(std::uint64_t offset, char* buf, std::size_t n) override {
    if (offset >= data_.size()) return 0;
    const std::size_t at = static_cast<std::size_t>(offset);
    std::size_t take = n < piece_ ? n : piece_;
    if (take > data_.size() - at) take = data_.size() - at;
    for (std::size_t i = 0; i < take; ++i) buf[i] = data_[at + i];
    return static_cast<long>(take);
  }

 private:
  std::string_view data_;
  std::size_t piece_;
};

// The lines of data, split the plain way: at every line feed, a carriage
// return before it dropped, and a last piece without a line feed kept.
inline std::vector<std::string> plain_lines(std::string_view data) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t lf = data.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(data.substr(start));
      break;
    }
    std::size_t stop = lf;
    if (stop > start && data[stop - 1] == '\r') --stop;
    lines.emplace_back(data.substr(start, stop - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace natjoin::fuzz

#endif  // NATJOIN_FUZZ_FUZZ_UTIL_H_
