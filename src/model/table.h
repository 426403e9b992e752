// The in-memory form of one relation: plain value records.
//
// A `table` is a name, an ordered list of attribute descriptors and an
// ordered list of rows; a row is an ordered list of byte strings, value k
// belonging to descriptor k. Nothing checks that a row is as wide as the
// descriptor list, nor that the descriptors are ascending by name.
//
// Rows are kept compactly: all values of all rows live in one byte buffer,
// each value preceded by its length as a LEB128 varint, plus one offset per
// row. A table is still a value: copying it copies every byte, and nothing is
// ever shared between two tables.
#ifndef NATJOIN_MODEL_TABLE_H_
#define NATJOIN_MODEL_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/pod_buffer.h"

namespace natjoin {

// One attribute descriptor. Both strings are kept exactly as read.
struct rec_desc {
  std::string name;
  std::string type;

  friend bool operator==(const rec_desc&, const rec_desc&) = default;
};

// A read-only view of one stored row. Values are decoded front to back;
// `next` is the cheap way to walk them, `operator[]` walks from the start.
class row_view {
 public:
  row_view() = default;
  row_view(const unsigned char* begin, const unsigned char* end) : pos_(begin), end_(end) {}

  // Decodes the next value into *value; false once the row is exhausted.
  bool next(std::string_view* value) {
    if (pos_ >= end_) return false;
    std::size_t len = *pos_++;
    if (len >= 0x80) {
      // A value of 128 bytes or more: its length takes further bytes.
      len &= 0x7f;
      unsigned shift = 7;
      unsigned char byte;
      do {
        byte = *pos_++;
        len |= static_cast<std::size_t>(byte & 0x7f) << shift;
        shift += 7;
      } while (byte & 0x80);
    }
    *value = std::string_view(reinterpret_cast<const char*>(pos_), len);
    pos_ += len;
    return true;
  }

  // Number of values (walks the row).
  std::size_t size() const;
  // Value k (walks the row). REQUIRES: k < size().
  std::string_view operator[](std::size_t k) const;
  std::vector<std::string> to_strings() const;

  // The encoded bytes; two rows are equal exactly when these are.
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(end_ - pos_)};
  }

 private:
  const unsigned char* pos_ = nullptr;
  const unsigned char* end_ = nullptr;
};

// A read-only view of the rows of a row_list: the list's reads without the
// list object. It stays valid while the list is moved, since the rows stay
// where they are, and lapses when the list changes or is destroyed. Two views of
// the same rows compare equal.
class row_list_view {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  row_view operator[](std::size_t i) const {
    std::size_t end = i + 1 < size_ ? start(i + 1) : byte_size_;
    return {bytes_ + start(i), bytes_ + end};
  }

  // Hints that row i is about to be read: the first asks for its offset,
  // the second (once the offset has arrived) for its bytes.
  void prefetch_offset(std::size_t i) const {
    if (wide_) {
      __builtin_prefetch(wide_starts_ + i);
    } else {
      __builtin_prefetch(starts_ + i);
    }
  }
  void prefetch_row(std::size_t i) const { __builtin_prefetch(bytes_ + start(i)); }

  // Where row i's encoding starts among the bytes.
  std::uint64_t offset(std::size_t i) const { return start(i); }
  // The row whose encoding starts at byte `at`, read up to the end of the
  // bytes: only as many values as that row holds may be read from it.
  row_view from(std::uint64_t at) const { return {bytes_ + at, bytes_ + byte_size_}; }
  // Hints that the row at byte `at` is about to be read.
  void prefetch_from(std::uint64_t at) const { __builtin_prefetch(bytes_ + at); }
  // Hints that all of the row at byte `at` is about to be read: the cache
  // lines of its first 32 bytes. A row of 15 bytes crosses into a second
  // line about one time in five, a longer one more often.
  void prefetch_whole_from(std::uint64_t at) const {
    __builtin_prefetch(bytes_ + at);
    // As an integer: that byte may lie past the rows' end.
    __builtin_prefetch(
        reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(bytes_ + at) + 31));
  }

  // Bytes held (values and their lengths, without the row offsets).
  std::size_t byte_size() const { return byte_size_; }

  friend bool operator==(const row_list_view&, const row_list_view&) = default;

 private:
  friend class row_list;
  std::uint64_t start(std::size_t i) const { return wide_ ? wide_starts_[i] : starts_[i]; }

  const unsigned char* bytes_ = nullptr;
  std::size_t byte_size_ = 0;
  const std::uint32_t* starts_ = nullptr;
  const std::uint64_t* wide_starts_ = nullptr;
  std::size_t size_ = 0;
  bool wide_ = false;
};

// The ordered rows of one table. Row offsets take 4 bytes each while the
// bytes held stay within 4 GiB, 8 bytes each beyond.
class row_list {
 public:
  row_list() = default;
  // A list whose offsets widen to 8 bytes once the bytes held pass
  // narrow_limit instead of 4 GiB (tests lower it).
  explicit row_list(std::uint64_t narrow_limit) : narrow_limit_(narrow_limit) {}

  std::size_t size() const { return wide_ ? wide_starts_.size() : starts_.size(); }
  bool empty() const { return size() == 0; }

  row_view operator[](std::size_t i) const { return view()[i]; }

  // Hints that row i is about to be read: the first asks for its offset,
  // the second (once the offset has arrived) for its bytes.
  void prefetch_offset(std::size_t i) const { view().prefetch_offset(i); }
  void prefetch_row(std::size_t i) const { view().prefetch_row(i); }

  row_list_view view() const {
    row_list_view v;
    v.bytes_ = bytes_.data();
    v.byte_size_ = bytes_.size();
    v.starts_ = starts_.data();
    v.wide_starts_ = wide_starts_.data();
    v.size_ = size();
    v.wide_ = wide_;
    return v;
  }

  // Building a row: begin_row() opens a new (empty) last row, add_value()
  // appends one value to it.
  void begin_row() { add_start(); }
  void add_value(std::string_view value);
  // Appends a whole row at once.
  void push_back(std::initializer_list<std::string_view> values);
  void push_back(const std::vector<std::string>& values);
  // Appends a copy of a row, as encoded.
  void push_back(row_view row);
  // Appends copies of all of rows, as encoded. REQUIRES: rows is not a
  // view of this list.
  void append(row_list_view rows);
  // Appends copies of all the rows of parts[0], ..., parts[count - 1], in
  // that order, as append() would one part after another. The parts are
  // copied by run(count, copy), which calls copy(k) once for each part k,
  // in any order and at the same time if it likes (the units of a thread
  // pool). REQUIRES: no part is a view of this list.
  template <typename Run>
  void append_parts(const row_list_view* parts, std::size_t count, Run&& run);

  // Storing rows already encoded, for a splitter that writes the encoding
  // itself (text/row_splitter.h): extend_bytes(n) makes room for n bytes
  // past those held and returns where they go, add_row_at(at) opens a row
  // whose encoding starts at byte `at`, and commit_bytes(n) makes the
  // first n bytes of the room part of the list. REQUIRES: rows are opened
  // at ascending bytes, and are committed before the list is read.
  unsigned char* extend_bytes(std::size_t n) { return bytes_.extend(n); }
  void add_row_at(std::uint64_t at) { add_start_at(at); }
  void commit_bytes(std::size_t n) { bytes_.commit(n); }

  void clear() {
    bytes_.clear();
    starts_.clear();
    wide_starts_.clear();
    wide_ = false;
  }
  // Room for rows whose encoding takes about `bytes` bytes, asked for at
  // once: a large table then grows in place, in large pages. A hint only.
  void reserve_hint(std::size_t bytes) {
    bytes_.try_reserve(bytes);
    if (!wide_) starts_.try_reserve(bytes / 16 + 16);
  }
  // Where the next rows will go while they fit in the room reserved: the
  // bytes and the row offsets beyond those held, how many bytes of each
  // are reserved, and the bytes one row offset takes. For asking the
  // system for the pages ahead of time (util/present_pages.h); the
  // addresses lapse when the list grows beyond its room.
  struct spare_room {
    unsigned char* bytes;
    std::size_t bytes_size;
    unsigned char* starts;
    std::size_t starts_size;
    std::size_t start_size;
  };
  spare_room spare() {
    if (wide_) {
      return {bytes_.data() + bytes_.size(), bytes_.spare_bytes(),
              reinterpret_cast<unsigned char*>(wide_starts_.data() + wide_starts_.size()),
              wide_starts_.spare_bytes(), sizeof(std::uint64_t)};
    }
    return {bytes_.data() + bytes_.size(), bytes_.spare_bytes(),
            reinterpret_cast<unsigned char*>(starts_.data() + starts_.size()),
            starts_.spare_bytes(), sizeof(std::uint32_t)};
  }
  void shrink_to_fit() {
    bytes_.shrink_to_fit();
    starts_.shrink_to_fit();
    wide_starts_.shrink_to_fit();
  }
  // Bytes held (values and their lengths, without the row offsets).
  std::size_t byte_size() const { return bytes_.size(); }

  friend bool operator==(const row_list& a, const row_list& b);

 private:
  std::uint64_t start(std::size_t i) const { return wide_ ? wide_starts_[i] : starts_[i]; }
  // Opens a row at the end of the bytes.
  void add_start() { add_start_at(bytes_.size()); }
  // Opens a row whose encoding starts at byte `at` of the bytes.
  void add_start_at(std::uint64_t at) {
    if (!wide_ && at > narrow_limit_) widen();
    if (wide_) {
      wide_starts_.push_back(at);
    } else {
      starts_.push_back(static_cast<std::uint32_t>(at));
    }
  }
  void widen();

  pod_buffer<unsigned char> bytes_;
  pod_buffer<std::uint32_t> starts_;       // while !wide_
  pod_buffer<std::uint64_t> wide_starts_;  // once wide_
  bool wide_ = false;
  std::uint64_t narrow_limit_ = UINT32_MAX;
};

template <typename Run>
void row_list::append_parts(const row_list_view* parts, std::size_t count, Run&& run) {
  std::size_t bytes = 0, rows = 0;
  for (std::size_t k = 0; k < count; ++k) {
    bytes += parts[k].byte_size();
    rows += parts[k].size();
  }
  if (rows == 0) return;
  // Where each part's bytes and rows go; the offsets widen, as append()
  // would widen them, when the last row opens past the narrow limit.
  std::vector<std::uint64_t> byte_at(count), row_at(count);
  std::uint64_t last_start = 0;
  for (std::size_t k = 0, b = bytes_.size(), r = size(); k < count; ++k) {
    byte_at[k] = b;
    row_at[k] = r;
    if (!parts[k].empty()) last_start = b + parts[k].start(parts[k].size() - 1);
    b += parts[k].byte_size();
    r += parts[k].size();
  }
  if (!wide_ && last_start > narrow_limit_) widen();
  unsigned char* const to = bytes_.extend(bytes);
  const std::uint64_t first_byte = bytes_.size();
  std::uint32_t* narrow = nullptr;
  std::uint64_t* wide = nullptr;
  if (wide_) {
    wide_starts_.resize(wide_starts_.size() + rows);
    wide = wide_starts_.data();
  } else {
    starts_.resize(starts_.size() + rows);
    narrow = starts_.data();
  }
  run(count, [&](std::size_t k) {
    const row_list_view& part = parts[k];
    if (part.empty()) return;
    std::memcpy(to + (byte_at[k] - first_byte), part.bytes_, part.byte_size_);
    for (std::size_t i = 0; i < part.size(); ++i) {
      const std::uint64_t at = byte_at[k] + part.start(i);
      if (wide != nullptr) {
        wide[row_at[k] + i] = at;
      } else {
        narrow[row_at[k] + i] = static_cast<std::uint32_t>(at);
      }
    }
  });
  bytes_.commit(bytes);
}

// One relation. A default table has an empty name, no descriptors and no
// rows: the empty table.
struct table {
  std::string name;
  std::vector<rec_desc> descs;
  row_list rows;

  friend bool operator==(const table&, const table&) = default;
};

}  // namespace natjoin

#endif  // NATJOIN_MODEL_TABLE_H_
