// Splits an input into lines.
//
// A line ends at a line feed, which is not part of it; a carriage return
// directly before the line feed belongs to the line end. Any other carriage
// return, and every other byte (NUL and 0x1A included), is an ordinary
// character. A last line without a line feed is still a line, unless a
// read failed after it (it may be cut short); an input that ends with a
// line feed has no empty line after it.
//
// Reads in large blocks and finds line ends with memchr; a line longer than
// the buffer grows the buffer, so a line of any length is returned whole.
#ifndef NATJOIN_TEXT_LINE_READER_H_
#define NATJOIN_TEXT_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/pod_buffer.h"

namespace natjoin {

// Where input bytes come from.
class byte_source {
 public:
  virtual ~byte_source() = default;
  // Reads up to n bytes into buf. Returns the count, 0 at the end of the
  // input, or -1 on a failure (then error() tells the system error number).
  virtual long read(char* buf, std::size_t n) = 0;
  virtual int error() const { return 0; }
  // The input's size in bytes when known in advance, else 0.
  virtual std::size_t size_hint() const { return 0; }
  // Whether read_at() works: a regular file, whose bytes can be read again
  // at any offset while read() goes on.
  virtual bool positional() const { return false; }
  // Reads up to n bytes from `offset` (counted from where the input starts)
  // into buf, leaving the place read() goes on from as it is. Returns the
  // count, 0 past the end, or -1 on a failure and for a source that is not
  // positional().
  virtual long read_at(std::uint64_t offset, char* buf, std::size_t n) {
    static_cast<void>(offset);
    static_cast<void>(buf);
    static_cast<void>(n);
    return -1;
  }
};

// Reads exactly n bytes from `offset` with read_at(), in as many reads as
// it takes; false when a read fails or the input ends first.
inline bool read_fully_at(byte_source& src, std::uint64_t offset, char* buf, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const long r = src.read_at(offset + got, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

class line_reader {
 public:
  // Lines of an in-memory input; the bytes must outlive the reader.
  explicit line_reader(std::string_view bytes);
  // Lines read from source, which must outlive the reader.
  explicit line_reader(byte_source* source, std::size_t block_size = 1 << 20);

  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;

  // Stores the next line in *line and returns true, or returns false when the
  // input is exhausted (or failed). The view stays valid until the next call.
  bool next(std::string_view* line) { return next_buffered(line) || next_slow(line); }

  // Like next(), but only for a line whose line feed is already held:
  // returns false, consuming nothing, when more input would have to be read.
  // Reading this way moves no bytes, so every view handed out since the
  // last call of next() stays valid, and a line read this way is followed
  // in memory by its line end as read ("\n", or "\r\n" when the carriage
  // return was dropped) and then by the next line.
  bool next_buffered(std::string_view* line) {
    const char* begin = buf_ + pos_;
    const void* lf = std::memchr(begin + scanned_, '\n', end_ - pos_ - scanned_);
    if (lf == nullptr) {
      scanned_ = end_ - pos_;
      return false;
    }
    const char* stop = static_cast<const char*>(lf);
    pos_ = static_cast<std::size_t>(stop - buf_) + 1;
    scanned_ = 0;
    if (stop > begin && stop[-1] == '\r') --stop;
    *line = std::string_view(begin, static_cast<std::size_t>(stop - begin));
    return true;
  }

  // The bytes read in and not yet consumed: whole lines, each with its line
  // feed, then possibly the start of a line whose end is still to come.
  // Valid, like the views of next_buffered(), until the next call of next().
  std::string_view held() const { return {buf_ + pos_, end_ - pos_}; }
  // Reads on until at least n bytes are held, or the input ends or fails;
  // returns held(). Like next(), it may move the bytes held, and the views
  // handed out before lapse.
  std::string_view hold(std::size_t n);
  // Moves the next n bytes of the input into dst, the held ones first and
  // the rest read from the source straight into dst; returns how many were
  // moved, fewer than n only at the end of the input (or a failure). For a
  // reader that keeps the bytes apart from the line reader's buffer, as
  // the block reader's windows do; from any one thread at a time.
  std::size_t take(char* dst, std::size_t n);
  // Gives back the last bytes that take() moved, to be read again first:
  // `bytes` are those bytes, the end of what it moved, and nothing was
  // read since.
  void put_back(std::string_view bytes);
  // Consumes the first n bytes of held(), which end just after a line feed.
  void skip(std::size_t n) {
    pos_ += n;
    scanned_ = 0;
  }

  // The source of a reader made from one, else null.
  byte_source* source() const { return source_; }

  // About how many bytes are left to read (0 when unknown).
  std::size_t remaining_hint() const {
    std::size_t done = consumed_ + pos_;
    return total_ > done ? total_ - done : 0;
  }

  // True when reading stopped on a read failure; error() is its errno.
  bool failed() const { return failed_; }
  int error() const { return error_; }

 private:
  bool next_slow(std::string_view* line);
  // Reads more bytes behind the unread ones; false at the end of the input.
  bool fill();
  // Moves the unread bytes to the front of the buffer.
  void to_front();
  // Reads up to n bytes of the source into dst: how many, 0 at its end or
  // on a failure (then eof_, and failed_ and error_, are set).
  std::size_t read_source(char* dst, std::size_t n);

  byte_source* source_ = nullptr;
  pod_buffer<char> storage_;
  const char* buf_ = nullptr;
  std::size_t pos_ = 0;      // first unread byte
  std::size_t end_ = 0;      // one past the last byte held
  std::size_t scanned_ = 0;  // bytes after pos_ known to hold no line feed
  std::size_t block_size_ = 0;
  std::size_t consumed_ = 0;  // bytes dropped from the front of the buffer
  std::size_t total_ = 0;     // the input's size, 0 when unknown
  bool eof_ = false;
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_TEXT_LINE_READER_H_
