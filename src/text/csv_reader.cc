#include "text/csv_reader.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "text/csv_writer.h"
#include "text/row_splitter.h"
#include "util/check.h"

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

// Where a record that starts at p ends: just past its line end, or past
// its last byte at the end of the input. npos when that cannot be told
// from [p, end): the record, or a quoted field, runs on past it. As
// parse_record() reads it, empty lines before it counting as records.
std::size_t record_end(const char* base, std::size_t p, std::size_t end, char delimiter) {
  std::size_t q = p;
  for (;;) {
    if (q < end && base[q] == '"') {
      for (++q;;) {
        const void* close = std::memchr(base + q, '"', end - q);
        if (close == nullptr) return std::string_view::npos;
        q = static_cast<std::size_t>(static_cast<const char*>(close) - base) + 1;
        if (q == end) return std::string_view::npos;  // maybe a doubled quote
        if (base[q] != '"') break;
        ++q;
      }
    }
    while (q < end && base[q] != delimiter && base[q] != '\n' && base[q] != '\r') ++q;
    if (q == end) return std::string_view::npos;
    if (base[q] == delimiter) {
      ++q;
      continue;
    }
    if (base[q] == '\n') return q + 1;
    // A carriage return, with or without a line feed after it.
    if (q + 1 == end) return std::string_view::npos;
    return base[q + 1] == '\n' ? q + 2 : q + 1;
  }
}

// The first place at or past t where a record starts, scanning from s, a
// place where one starts, or npos when none is known before end. Up to
// the first quote every line end ends a record, for a field is quoted only
// when it starts with one; the record holding a quote is walked field by
// field.
std::size_t record_start_after(const char* base, std::size_t s, std::size_t t, std::size_t end,
                               char delimiter) {
  for (;;) {
    const void* lf = std::memchr(base + t, '\n', end - t);
    if (lf == nullptr) return std::string_view::npos;
    const std::size_t line_end = static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1;
    const void* quote = std::memchr(base + s, '"', line_end - s);
    if (quote == nullptr) return line_end;
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(quote) - base);
    // The record holding the quote starts after the last line end before it.
    const std::size_t r = std::string_view(base, q).rfind('\n', q);
    const std::size_t record = r == std::string_view::npos || r < s ? s : r + 1;
    const std::size_t next = record_end(base, record, end, delimiter);
    if (next == std::string_view::npos || next >= t) return next;
    s = next;
  }
}

// The least bytes of records a worker parses at once, and the most bytes
// held and parsed side by side: as in the text format's reader.
constexpr std::size_t kUnitBytes = std::size_t{64} << 10;
constexpr std::size_t kWindow = std::size_t{2} << 20;
constexpr unsigned kWindowWorkers = 4;
// Room before the bytes read ahead for those a window's parse leaves: a
// record not whole at its end. A longer one moves them (take_ahead()).
constexpr std::size_t kAheadRoom = std::size_t{256} << 10;

}  // namespace

csv_table_reader::csv_table_reader(byte_source* source, char delimiter, std::size_t block_size)
    : source_(source), delimiter_(delimiter), block_size_(std::max<std::size_t>(block_size, 16)) {
  total_ = source_->size_hint();
}

std::size_t csv_table_reader::remaining_hint() const {
  const std::size_t done = consumed_ + main_.pos;
  return total_ > done ? total_ - done : 0;
}

void csv_table_reader::unread_to_front() {
  stretch& s = main_;
  if (s.pos == 0) return;
  // The views of earlier records go.
  const std::size_t unread = s.end - s.pos;
  if (unread > 0) std::memmove(buf_.data(), buf_.data() + s.pos, unread);
  consumed_ += s.pos;
  s.pos = 0;
  s.end = unread;
}

csv_table_reader::source_read csv_table_reader::read_source(char* dst, std::size_t n) {
  source_read r;
  while (r.bytes < n) {
    const long got = source_->read(dst + r.bytes, n - r.bytes);
    if (got < 0) {
      r.failed = true;
      r.error = source_->error();
      break;
    }
    if (got == 0) {
      r.eof = true;
      break;
    }
    r.bytes += static_cast<std::size_t>(got);
  }
  return r;
}

bool csv_table_reader::fill(std::size_t want) {
  stretch& s = main_;
  unread_to_front();
  // A record longer than the buffer doubles it; the buffer is filled up, so
  // that a record is parsed again at most once per doubling.
  std::size_t cap = std::max({block_size_, buf_.size(), want});
  if (s.end == cap) cap *= 2;
  buf_.resize(cap);
  s.base = buf_.data();
  const source_read r = read_source(buf_.data() + s.end, cap - s.end);
  s.end += r.bytes;
  if (r.failed) {
    s.problem.error = csv_error::read_failed;
    s.problem.sys_error = r.error;
    return false;
  }
  if (r.eof) s.eof = true;
  return true;
}

csv_table_reader::step csv_table_reader::parse_record(stretch& s) const {
  char* const base = s.base;
  char* const end = base + s.end;
  char* q = base + s.pos;
  const bool eof = s.eof;
  // Empty lines before the record.
  std::size_t lines = 0;
  while (q < end && (*q == '\n' || *q == '\r')) {
    if (*q == '\r' && q + 1 == end && !eof) break;
    if (*q == '\r' && q + 1 < end && q[1] == '\n') ++q;
    ++q;
    ++lines;
  }
  s.pos = static_cast<std::size_t>(q - base);
  s.line += lines;
  lines = 0;
  s.record_line = s.line;
  if (q == end) return eof ? step::end : step::need_more;
  if (*q == '\r') return step::need_more;  // a carriage return ending the bytes held

  s.spans.clear();
  const char delimiter = delimiter_;
  for (;;) {
    span f{q, q, true};
    if (q < end && *q == '"') {
      const std::size_t open_line = s.line + lines;
      ++q;
      for (;;) {
        char* close = static_cast<char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
        if (close == nullptr) {
          if (!eof) return step::need_more;
          s.problem.error = csv_error::unclosed_quote;
          s.problem.line = open_line;
          return step::unclosed;
        }
        lines += count_line_ends(q, close);
        if (close + 1 == end && !eof) return step::need_more;  // maybe a doubled quote
        if (close + 1 < end && close[1] == '"') {
          f.plain = false;
          q = close + 2;
          continue;
        }
        q = close + 1;
        break;
      }
      // Bytes after the closing quote stay part of the value.
      if (q < end && *q != delimiter && *q != '\n' && *q != '\r') f.plain = false;
      while (q < end && *q != delimiter && *q != '\n' && *q != '\r') ++q;
      if (f.plain) {
        f.begin += 1;
        f.end = q - 1;
      } else {
        f.end = q;
      }
    } else {
      while (q < end && *q != delimiter && *q != '\n' && *q != '\r') ++q;
      f.end = q;
    }
    s.spans.push_back(f);
    if (q == end) {
      if (!eof) return step::need_more;
      break;
    }
    if (*q == delimiter) {
      ++q;
      continue;
    }
    if (*q == '\r') {
      if (q + 1 == end && !eof) return step::need_more;
      if (q + 1 < end && q[1] == '\n') ++q;
    }
    ++q;
    ++lines;
    break;
  }
  s.pos = static_cast<std::size_t>(q - base);
  s.line += lines;
  return step::record;
}

void csv_table_reader::settle_fields(stretch& s) const {
  s.fields.clear();
  for (const span& f : s.spans) {
    if (f.plain) {
      s.fields.emplace_back(f.begin, static_cast<std::size_t>(f.end - f.begin));
      continue;
    }
    // A quoted field with doubled quotes or bytes after its closing quote:
    // its value is written over its own bytes, which it never outgrows.
    char* out = f.begin;
    const char* in = f.begin + 1;
    while (in < f.end) {
      if (*in == '"') {
        if (in + 1 < f.end && in[1] == '"') {
          *out++ = '"';
          in += 2;
          continue;
        }
        // The closing quote: the rest is kept as it stands.
        ++in;
        const std::size_t rest = static_cast<std::size_t>(f.end - in);
        std::memmove(out, in, rest);
        out += rest;
        break;
      }
      *out++ = *in++;
    }
    s.fields.emplace_back(f.begin, static_cast<std::size_t>(out - f.begin));
  }
}

bool csv_table_reader::read_header(table* t, const csv_header_naming& naming) {
  t->descs.clear();
  t->rows.clear();
  order_.clear();
  in_order_ = true;
  stretch& s = main_;
  if (!started_) {
    started_ = true;
    if (!fill()) return false;
    if (s.end >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0) s.pos = 3;
  }
  header_names_.clear();
  if (!naming.given.empty()) {
    header_names_ = naming.given;
  } else {
    for (;;) {
      const step st = parse_record(s);
      if (st == step::record) break;
      if (st != step::need_more) return s.problem.error == csv_error::none;
      if (!fill()) return false;
    }
    settle_fields(s);
    header_line_ = s.record_line;
    for (std::string_view f : s.fields) header_names_.emplace_back(f);
  }
  std::vector<std::string> fields = header_names_;
  for (std::string& f : fields) {
    if (const auto it = naming.renamed.find(f); it != naming.renamed.end()) f = it->second;
  }
  order_.resize(fields.size());
  std::iota(order_.begin(), order_.end(), 0);
  std::sort(order_.begin(), order_.end(),
            [&fields](std::uint32_t a, std::uint32_t b) { return fields[a] < fields[b]; });
  for (std::size_t k = 0; k < order_.size(); ++k) {
    if (k > 0 && fields[order_[k]] == fields[order_[k - 1]]) {
      s.problem.error = csv_error::duplicate_name;
      s.problem.name = fields[order_[k]];
      return false;
    }
    if (order_[k] != k) in_order_ = false;
    t->descs.push_back({fields[order_[k]], std::string()});
  }
  return true;
}

void csv_table_reader::add_in_order(const stretch& s, row_list& rows) const {
  const std::size_t n = s.fields.size();
  rows.begin_row();
  for (const std::uint32_t at : order_) rows.add_value(at < n ? s.fields[at] : std::string_view());
}

void csv_table_reader::note_width(stretch& s, std::uint64_t line, std::size_t fields,
                                  std::uint64_t count) const {
  s.widths.note(line, fields, order_.size(), count);
}

void csv_table_reader::mark_row(stretch& s, std::uint64_t row, std::uint64_t line) {
  if (line - s.mark_line == row - s.mark_row) return;
  s.jumps.emplace_back(row, line);
  s.mark_row = row;
  s.mark_line = line;
}

csv_table_reader::step csv_table_reader::split_records(stretch& s, row_list& rows) const {
  // split_plain_lines stores one line per row: tells of those of another
  // width than the header, the first of the run being rows[first_row].
  auto note_widths = [&](const line_widths& w, const row_list& stored, std::size_t first_row,
                         std::uint64_t first_line) {
    if (w.narrow > 0) {
      note_width(s, first_line + (w.first_narrow - first_row), stored[w.first_narrow].size(),
                 w.narrow);
    }
    if (w.wide > 0) {
      note_width(s, first_line + (w.first_wide - first_row), stored[w.first_wide].size(), w.wide);
    }
  };
  for (;;) {
    // Lines without quotes, carriage returns or long values, each ending in
    // a line feed, are split in one pass: straight into the rows when the
    // header is in name order (a record shorter than the header stays
    // short, which reads the same), else into rows in file order, whose
    // values are then put in name order.
    const std::string_view held(s.base + s.pos, s.end - s.pos);
    line_widths w;
    w.expected = order_.size();
    if (in_order_) {
      const std::size_t before = rows.size();
      s.pos += split_plain_lines(held, delimiter_, '"', &rows, &w);
      if (w.narrow + w.wide > 0) note_widths(w, rows, before, s.line);
      s.line += rows.size() - before;
    } else {
      s.file_order.clear();
      s.pos += split_plain_lines(held, delimiter_, '"', &s.file_order, &w);
      if (w.narrow + w.wide > 0) note_widths(w, s.file_order, 0, s.line);
      s.line += s.file_order.size();
      for (std::size_t i = 0; i < s.file_order.size(); ++i) {
        row_view row = s.file_order[i];
        s.fields.clear();
        std::string_view value;
        while (row.next(&value)) s.fields.push_back(value);
        add_in_order(s, rows);
      }
    }
    const step st = parse_record(s);
    if (st != step::record) return st;
    settle_fields(s);
    const std::vector<std::string_view>& fields = s.fields;
    if (fields.size() != order_.size()) note_width(s, s.record_line, fields.size(), 1);
    mark_row(s, rows.size(), s.record_line);
    // Lines of the one-pass path hold no such byte in a value; a record
    // read here may.
    for (std::size_t k = 0; k < fields.size() && s.plain_values; ++k) {
      if (csv_needs_quotes(fields[k], delimiter_)) s.plain_values = false;
    }
    if (in_order_) {
      // As the one-pass path stores them: every field, however many.
      rows.begin_row();
      for (std::string_view field : fields) rows.add_value(field);
    } else {
      add_in_order(s, rows);
    }
  }
}

void csv_table_reader::read_ahead() {
  ahead_.resize(kAheadRoom + kWindow);
  ahead_read_ = read_source(ahead_.data() + kAheadRoom, kWindow);
}

bool csv_table_reader::take_ahead() {
  stretch& s = main_;
  const std::size_t unread = s.end - s.pos;
  const std::size_t front = kAheadRoom - std::min(unread, kAheadRoom);
  if (unread <= kAheadRoom && consumed_ + s.pos >= front) {
    // The bytes left go just before those read ahead, and the buffers
    // change places: the bytes read ahead do not move.
    if (unread > 0) std::memcpy(ahead_.data() + front, buf_.data() + s.pos, unread);
    consumed_ = consumed_ + s.pos - front;
    std::swap(buf_, ahead_);
    s.pos = front;
    s.end = kAheadRoom + ahead_read_.bytes;
  } else {
    // A record longer than the room: it moves to the front, and the bytes
    // read ahead go behind it.
    unread_to_front();
    buf_.resize(std::max(buf_.size(), unread + ahead_read_.bytes));
    std::memcpy(buf_.data() + unread, ahead_.data() + kAheadRoom, ahead_read_.bytes);
    s.end = unread + ahead_read_.bytes;
  }
  s.base = buf_.data();
  s.eof = ahead_read_.eof;
  if (ahead_read_.failed) {
    s.problem.error = csv_error::read_failed;
    s.problem.sys_error = ahead_read_.error;
    return false;
  }
  return true;
}

csv_table_reader::step csv_table_reader::split_window(row_list& rows, thread_pool& pool,
                                                      bool ahead) {
  const char* const base = main_.base;
  const std::size_t from = main_.pos, to = main_.end, n = to - from;
  // Units start where records start; the last runs to the end of the bytes
  // held, and stops before a record not whole there.
  std::vector<std::size_t> cut{from};
  const std::size_t count = pool.units_for(n, kUnitBytes);
  for (std::size_t k = 1; k < count; ++k) {
    const std::size_t target = from + n / count * k;
    if (target <= cut.back()) continue;
    const std::size_t at = record_start_after(base, cut.back(), target, to, delimiter_);
    if (at == std::string_view::npos || at >= to) break;
    cut.push_back(at);
  }
  const std::size_t units = cut.size();
  cut.push_back(to);
  if (units_.size() < units) {
    units_.resize(units);
    unit_rows_.resize(units);
  }
  for (std::size_t u = 0; u < units; ++u) {
    stretch& s = units_[u];
    s.base = main_.base;
    s.pos = cut[u];
    s.end = cut[u + 1];
    s.eof = u + 1 < units || main_.eof;  // a unit but the last ends where a record does
    s.line = s.record_line = 0;          // counted from the unit's first line
    s.plain_values = true;
    s.widths = width_tally();
    s.problem = csv_problem();
    s.jumps.clear();
    s.mark_row = s.mark_line = 0;
    unit_rows_[u].clear();
  }
  // While the units are parsed, other workers make present the table's
  // fresh memory that their rows will be copied to.
  const present_pages::pieces fresh = fresh_pages_for(rows, 0, 0, n);
  std::vector<step> steps(units);
  const std::size_t reads = ahead ? 1 : 0;
  pool.run(reads + fresh.size() + units, [&](std::size_t u, unsigned) {
    if (u < reads) {
      read_ahead();
    } else if (u < reads + fresh.size()) {
      fresh.ask(u - reads);
    } else {
      const std::size_t k = u - reads - fresh.size();
      steps[k] = split_records(units_[k], unit_rows_[k]);
    }
  });
  parts_.clear();
  for (std::size_t u = 0; u < units; ++u) parts_.push_back(unit_rows_[u].view());
  std::uint64_t unit_row = rows.size();
  rows.append_parts(parts_.data(), units, [&](std::size_t k, const auto& copy) {
    pool.run(k, [&](std::size_t part, unsigned) { copy(part); });
  });
  for (std::size_t u = 0; u < units; ++u) {
    const stretch& s = units_[u];
    NJ_CHECK(u + 1 == units || steps[u] == step::end);
    if (u + 1 == units && s.problem.error != csv_error::none) {
      main_.problem = s.problem;
      main_.problem.line += main_.line;
    }
    main_.widths.add(s.widths, main_.line);
    if (!unit_rows_[u].empty()) {
      mark_row(main_, unit_row, main_.line);
      for (const auto& [row, line] : s.jumps) mark_row(main_, unit_row + row, main_.line + line);
      unit_row += unit_rows_[u].size();
    }
    main_.plain_values = main_.plain_values && s.plain_values;
    main_.line += s.line;
  }
  main_.pos = units_[units - 1].pos;
  return steps[units - 1];
}

bool csv_table_reader::read_rows(table* t, thread_pool* pool) {
  if (order_.empty()) return true;  // no header: no records either
  row_list& rows = t->rows;
  rows.reserve_hint(remaining_hint() + remaining_hint() / 8);
  main_.jumps.clear();
  main_.mark_row = rows.size();
  main_.mark_line = first_row_line_ = main_.line;
  // Records are split side by side once there are many: a window of them
  // held at a time.
  if (pool == nullptr && (!main_.eof || main_.end - main_.pos >= 2 * kUnitBytes)) {
    pool = &thread_pool::shared();
  }
  // As in the text format's reader: side by side from kWindowWorkers
  // workers on, else on one worker while another asks for the pages of
  // the rows to come.
  const bool side_by_side = pool != nullptr && pool->size() >= kWindowWorkers;
  for (;;) {
    if (side_by_side && !main_.eof && main_.end - main_.pos < kWindow && !fill(kWindow)) {
      return false;
    }
    step st;
    // With workers to spare, the next bytes are read while these are
    // parsed.
    bool ahead = false;
    if (side_by_side && main_.end - main_.pos >= 2 * kUnitBytes) {
      ahead = !main_.eof;
      st = split_window(rows, *pool, ahead);
    } else if (pool != nullptr) {
      // Asking for the pages of the rows to come costs less than the first
      // writes to them.
      ahead = !main_.eof;
      const std::size_t held = main_.end - main_.pos;
      const present_pages::pieces fresh = fresh_pages_for(rows, held, held / 16, held);
      const std::size_t reads = ahead ? 1 : 0;
      pool->run(1 + reads + fresh.size(), [&](std::size_t u, unsigned) {
        if (u == 0) {
          st = split_records(main_, rows);
        } else if (u < 1 + reads) {
          read_ahead();
        } else {
          fresh.ask(u - 1 - reads);
        }
      });
    } else {
      st = split_records(main_, rows);
    }
    if (st != step::need_more) break;
    if (!(ahead ? take_ahead() : fill())) return false;
  }
  rows.shrink_to_fit();
  return main_.problem.error == csv_error::none;
}

}  // namespace natjoin
