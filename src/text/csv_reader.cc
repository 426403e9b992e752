#include "text/csv_reader.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "text/csv_writer.h"
#include "text/row_splitter.h"
#include "util/page_warmer.h"

namespace natjoin {

namespace {

// Line ends in [p, end): line feeds, and carriage returns not followed by
// one. A carriage return at end - 1 counts as a line end of its own.
std::size_t count_line_ends(const char* p, const char* end) {
  std::size_t n = 0;
  for (; p < end; ++p) {
    if (*p == '\n' || (*p == '\r' && (p + 1 == end || p[1] != '\n'))) ++n;
  }
  return n;
}

}  // namespace

csv_table_reader::csv_table_reader(byte_source* source, char delimiter, std::size_t block_size)
    : source_(source), delimiter_(delimiter), block_size_(std::max<std::size_t>(block_size, 16)) {
  total_ = source_->size_hint();
}

std::size_t csv_table_reader::remaining_hint() const {
  const std::size_t done = consumed_ + pos_;
  return total_ > done ? total_ - done : 0;
}

bool csv_table_reader::fill() {
  if (pos_ > 0) {
    // The unread bytes move to the front; the views of earlier records go.
    const std::size_t unread = end_ - pos_;
    if (unread > 0) std::memmove(buf_.data(), buf_.data() + pos_, unread);
    consumed_ += pos_;
    pos_ = 0;
    end_ = unread;
  }
  // A record longer than the buffer doubles it; the buffer is filled up, so
  // that a record is parsed again at most once per doubling.
  std::size_t cap = std::max(block_size_, buf_.size());
  if (end_ == cap) cap *= 2;
  buf_.resize(cap);
  while (end_ < cap) {
    const long got = source_->read(buf_.data() + end_, cap - end_);
    if (got < 0) {
      problem_.error = csv_error::read_failed;
      problem_.sys_error = source_->error();
      return false;
    }
    if (got == 0) {
      eof_ = true;
      break;
    }
    end_ += static_cast<std::size_t>(got);
  }
  return true;
}

csv_table_reader::step csv_table_reader::parse_record() {
  char* const base = buf_.data();
  char* const end = base + end_;
  char* q = base + pos_;
  // Empty lines before the record.
  std::size_t lines = 0;
  while (q < end && (*q == '\n' || *q == '\r')) {
    if (*q == '\r' && q + 1 == end && !eof_) break;
    if (*q == '\r' && q + 1 < end && q[1] == '\n') ++q;
    ++q;
    ++lines;
  }
  pos_ = static_cast<std::size_t>(q - base);
  line_ += lines;
  lines = 0;
  record_line_ = line_;
  if (q == end) return eof_ ? step::end : step::need_more;
  if (*q == '\r') return step::need_more;  // a carriage return ending the bytes held

  spans_.clear();
  const char delimiter = delimiter_;
  for (;;) {
    span s{q, q, true};
    if (q < end && *q == '"') {
      const std::size_t open_line = line_ + lines;
      ++q;
      for (;;) {
        char* close = static_cast<char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
        if (close == nullptr) {
          if (!eof_) return step::need_more;
          problem_.error = csv_error::unclosed_quote;
          problem_.line = open_line;
          return step::unclosed;
        }
        lines += count_line_ends(q, close);
        if (close + 1 == end && !eof_) return step::need_more;  // maybe a doubled quote
        if (close + 1 < end && close[1] == '"') {
          s.plain = false;
          q = close + 2;
          continue;
        }
        q = close + 1;
        break;
      }
      // Bytes after the closing quote stay part of the value.
      if (q < end && *q != delimiter && *q != '\n' && *q != '\r') s.plain = false;
      while (q < end && *q != delimiter && *q != '\n' && *q != '\r') ++q;
      if (s.plain) {
        s.begin += 1;
        s.end = q - 1;
      } else {
        s.end = q;
      }
    } else {
      while (q < end && *q != delimiter && *q != '\n' && *q != '\r') ++q;
      s.end = q;
    }
    spans_.push_back(s);
    if (q == end) {
      if (!eof_) return step::need_more;
      break;
    }
    if (*q == delimiter) {
      ++q;
      continue;
    }
    if (*q == '\r') {
      if (q + 1 == end && !eof_) return step::need_more;
      if (q + 1 < end && q[1] == '\n') ++q;
    }
    ++q;
    ++lines;
    break;
  }
  pos_ = static_cast<std::size_t>(q - base);
  line_ += lines;
  return step::record;
}

void csv_table_reader::settle_fields() {
  fields_.clear();
  for (const span& s : spans_) {
    if (s.plain) {
      fields_.emplace_back(s.begin, static_cast<std::size_t>(s.end - s.begin));
      continue;
    }
    // A quoted field with doubled quotes or bytes after its closing quote:
    // its value is written over its own bytes, which it never outgrows.
    char* out = s.begin;
    const char* in = s.begin + 1;
    while (in < s.end) {
      if (*in == '"') {
        if (in + 1 < s.end && in[1] == '"') {
          *out++ = '"';
          in += 2;
          continue;
        }
        // The closing quote: the rest is kept as it stands.
        ++in;
        const std::size_t rest = static_cast<std::size_t>(s.end - in);
        std::memmove(out, in, rest);
        out += rest;
        break;
      }
      *out++ = *in++;
    }
    fields_.emplace_back(s.begin, static_cast<std::size_t>(out - s.begin));
  }
}

bool csv_table_reader::next_record() {
  for (;;) {
    switch (parse_record()) {
      case step::record:
        settle_fields();
        return true;
      case step::end:
      case step::unclosed:
        return false;
      case step::need_more:
        if (!fill()) return false;
        break;
    }
  }
}

bool csv_table_reader::read_header(table* t) {
  t->descs.clear();
  t->rows.clear();
  order_.clear();
  in_order_ = true;
  if (!started_) {
    started_ = true;
    if (!fill()) return false;
    if (end_ >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
  }
  if (!next_record()) return problem_.error == csv_error::none;
  header_line_ = record_line_;
  order_.resize(fields_.size());
  std::iota(order_.begin(), order_.end(), 0);
  std::sort(order_.begin(), order_.end(),
            [this](std::uint32_t a, std::uint32_t b) { return fields_[a] < fields_[b]; });
  for (std::size_t k = 0; k < order_.size(); ++k) {
    if (k > 0 && fields_[order_[k]] == fields_[order_[k - 1]]) {
      problem_.error = csv_error::duplicate_name;
      problem_.name.assign(fields_[order_[k]]);
      return false;
    }
    if (order_[k] != k) in_order_ = false;
    t->descs.push_back({std::string(fields_[order_[k]]), std::string()});
  }
  return true;
}

void csv_table_reader::add_in_order(row_list& rows) const {
  const std::size_t n = fields_.size();
  rows.begin_row();
  for (const std::uint32_t at : order_) rows.add_value(at < n ? fields_[at] : std::string_view());
}

void csv_table_reader::note_width(std::uint64_t line, std::size_t fields, std::uint64_t count) {
  widths_.note(line, fields, order_.size(), count);
}

void csv_table_reader::note_widths(const line_widths& w, const row_list& rows,
                                   std::size_t first_row, std::uint64_t first_line) {
  // split_plain_lines stores one line per row.
  if (w.narrow > 0) {
    note_width(first_line + (w.first_narrow - first_row), rows[w.first_narrow].size(), w.narrow);
  }
  if (w.wide > 0) {
    note_width(first_line + (w.first_wide - first_row), rows[w.first_wide].size(), w.wide);
  }
}

bool csv_table_reader::read_rows(table* t) {
  if (order_.empty()) return true;  // no header: no records either
  row_list& rows = t->rows;
  rows.reserve_hint(remaining_hint() + remaining_hint() / 8);
  page_warmer warmer;
  for (;;) {
    // Lines without quotes, carriage returns or long values, each ending in
    // a line feed, are split in one pass: straight into the rows when the
    // header is in name order (a record shorter than the header stays
    // short, which reads the same), else into rows in file order, whose
    // values are then put in name order.
    const std::string_view held(buf_.data() + pos_, end_ - pos_);
    line_widths w;
    w.expected = order_.size();
    if (in_order_) {
      const std::size_t before = rows.size();
      pos_ += split_plain_lines(held, delimiter_, '"', &rows, &w);
      if (w.narrow + w.wide > 0) note_widths(w, rows, before, line_);
      line_ += rows.size() - before;
    } else {
      file_order_.clear();
      pos_ += split_plain_lines(held, delimiter_, '"', &file_order_, &w);
      if (w.narrow + w.wide > 0) note_widths(w, file_order_, 0, line_);
      line_ += file_order_.size();
      for (std::size_t i = 0; i < file_order_.size(); ++i) {
        row_view row = file_order_[i];
        fields_.clear();
        std::string_view value;
        while (row.next(&value)) fields_.push_back(value);
        add_in_order(rows);
      }
    }
    const row_list::spare_room room = rows.spare();
    warmer.ask(rows.byte_size(), room.bytes, room.bytes_size, room.starts, room.starts_size);
    if (!next_record()) break;
    if (fields_.size() != order_.size()) note_width(record_line_, fields_.size(), 1);
    // Lines of the one-pass path hold no such byte in a value; a record
    // read here may.
    for (std::size_t k = 0; k < fields_.size() && plain_values_; ++k) {
      if (csv_needs_quotes(fields_[k], delimiter_)) plain_values_ = false;
    }
    if (in_order_) {
      // As the one-pass path stores them: every field, however many.
      rows.begin_row();
      for (std::string_view field : fields_) rows.add_value(field);
    } else {
      add_in_order(rows);
    }
  }
  rows.shrink_to_fit();
  return problem_.error == csv_error::none;
}

}  // namespace natjoin
