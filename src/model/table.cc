/*
 * Encodes rows into one growing byte buffer and decodes them again by walking. Each row is opened
 * by recording the offset where its bytes begin, then its values are added; a row has no end
 * marker, so it ends where the next one starts or at the end of the bytes.
 */
#include "model/table.h"

#include <cstring>

#include "util/check.h"

namespace natjoin {

std::size_t row_view::size() const {
  // Walking a copy leaves this view's position alone; a view already advanced by next() counts
  // only the values left.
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
  // Seven bits go out per byte, lowest first, the high bit meaning more follow: 300 becomes 0xAC
  // 0x02.
  while (len >= 0x80) {
    *p++ = static_cast<unsigned char>(len | 0x80);
    len >>= 7;
  }
  *p++ = static_cast<unsigned char>(len);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  bytes_.commit(static_cast<std::size_t>(p - start) + value.size());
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
  bytes_.append(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size());
}

void row_list::append(row_list_view rows) {
  if (rows.empty()) return;
  NJ_CHECK(rows.byte_size_ == 0 || rows.bytes_ != bytes_.data());
  // Taken before the bytes grow, since the incoming offsets count from their own list's start:
  // with 100 bytes held, a row at 7 lands at 107.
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
  // Set only after the copy, because size() and start() read wide_starts_ from here on.
  wide_ = true;
}

bool operator==(const row_list& a, const row_list& b) {
  if (a.size() != b.size() || a.bytes_.size() != b.bytes_.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Equal bytes alone don't settle it: rows {a},{b} and the single row {a,b} encode identically.
    // Going through start() lets a narrow list equal a widened one.
    if (a.start(i) != b.start(i)) return false;
  }
  return a.bytes_.size() == 0 ||
         std::memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) == 0;
}

}  // namespace natjoin
