#include "text/reader.h"

#include <algorithm>

#include "util/page_warmer.h"


namespace natjoin {

namespace {

// Index of the first byte at or after pos that is not c, or size.
std::size_t skip(std::string_view s, std::size_t pos, char c) {
  while (pos < s.size() && s[pos] == c) ++pos;
  return pos;
}

}  // namespace

bool parse_header(std::string_view line, table* t) {
  // The trailing cut: a header whose last ')' is its first character keeps
  // nothing and reads no rows.
  std::size_t close = line.rfind(')');
  if (close != std::string_view::npos) line = line.substr(0, close);
  std::size_t open = line.find('(');
  t->name.assign(line.substr(0, open));
  t->descs.clear();
  if (open == std::string_view::npos) return !line.empty();

  std::size_t pos = open + 1;
  while (pos < line.size()) {
    pos = skip(line, pos, ' ');
    if (pos == line.size()) break;  // trailing spaces add nothing
    rec_desc d;
    std::size_t space = line.find(' ', pos);
    if (space == std::string_view::npos) {
      // The name runs to the end of the line: it takes the rest, untyped.
      d.name.assign(line.substr(pos));
      t->descs.push_back(std::move(d));
      break;
    }
    d.name.assign(line.substr(pos, space - pos));
    pos = skip(line, space, ' ');
    std::size_t stop = line.find_first_of(", ", pos);
    if (stop == std::string_view::npos) stop = line.size();
    d.type.assign(line.substr(pos, stop - pos));
    pos = skip(line, stop, ',');
    t->descs.push_back(std::move(d));
  }
  return !line.empty();
}

std::vector<header_issue> check_header(std::string_view line) {
  std::vector<header_issue> issues;
  std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) {
    if (line.find('(') == std::string_view::npos) {
      issues.push_back({header_fault::not_a_header, {}});
      return issues;
    }
    issues.push_back({header_fault::no_close, {}});
  } else if (close == 0) {
    issues.push_back({header_fault::no_rows, {}});
    return issues;
  } else {
    line = line.substr(0, close);
  }
  std::size_t open = line.find('(');
  if (open == std::string_view::npos) {
    issues.push_back({header_fault::no_open, {}});
    return issues;
  }
  if (open == 0) issues.push_back({header_fault::no_name, {}});
  // The descriptors, scanned as parse_header scans them.
  std::size_t pos = open + 1;
  while (pos < line.size()) {
    pos = skip(line, pos, ' ');
    if (pos == line.size()) break;
    std::size_t space = line.find(' ', pos);
    std::string_view name = line.substr(pos, space == std::string_view::npos ? line.size() - pos
                                                                            : space - pos);
    const bool comma = name.find(',') != std::string_view::npos;
    if (comma) issues.push_back({header_fault::comma_in_name, name});
    if (space == std::string_view::npos) {
      if (!comma) issues.push_back({header_fault::untyped, name});
      break;
    }
    pos = skip(line, space, ' ');
    std::size_t stop = line.find_first_of(", ", pos);
    if (stop == std::string_view::npos) stop = line.size();
    pos = skip(line, stop, ',');
  }
  return issues;
}

namespace {

// Tells notes what a run of row lines showed, its first line being line
// number first_line, its rows held to `expected` values.
void tell(const row_facts& f, std::uint64_t first_line, std::size_t expected,
          read_notes* notes) {
  const width_tally& w = f.widths;
  if (w.narrow > 0) {
    notes->row_width(first_line + w.first_narrow_line, w.first_narrow_values, expected, w.narrow);
  }
  if (w.wide > 0) {
    notes->row_width(first_line + w.first_wide_line, w.first_wide_values, expected, w.wide);
  }
  if (f.unclosed > 0) notes->unclosed_quote(first_line + f.first_unclosed, f.unclosed);
  if (f.after_quote > 0) {
    notes->byte_after_quote(first_line + f.first_after_quote, f.after_quote_byte,
                            f.after_quote);
  }
}

// Stores a row line read on its own, telling notes what it shows.
[[gnu::noinline]] void store_row(std::string_view line, row_list* rows, std::size_t expected,
                                 read_notes* notes, std::uint64_t line_no) {
  if (notes == nullptr) {
    split_row(line, rows);
    return;
  }
  row_facts facts;
  const std::size_t values = split_row(line, rows, &facts);
  if (values != expected) facts.widths.note(0, values, expected, 1);
  tell(facts, line_no, expected, notes);
}

}  // namespace

bool read_block(line_reader& in, output& out, table* t, const keep_filter& keep,
                bool* kept, read_notes* notes, thread_pool*) {
  std::string_view line;
  if (!in.next(&line)) return false;
  // Lines are counted in a local, handed back to notes on the way out.
  std::uint64_t line_no = notes != nullptr ? notes->line + 1 : 1;
  // The empty line that stands for the one ending the previous block.
  out.write_line({});
  out.write_line(line);
  while (line.empty()) {
    if (!in.next(&line)) {
      if (notes != nullptr) notes->line = line_no;
      return false;
    }
    ++line_no;
    out.write_line(line);
  }

  t->rows.clear();
  bool reads_rows = parse_header(line, t);
  bool keep_rows = !keep || keep(*t);
  if (kept != nullptr) *kept = keep_rows;
  if (notes != nullptr) {
    notes->header(line_no, line, *t, keep_rows);
    for (const header_issue& issue : check_header(line)) notes->header_departs(line_no, issue);
  }
  if (!reads_rows) {
    if (notes != nullptr) notes->line = line_no;
    return true;
  }
  if (keep_rows) t->rows.reserve_hint(in.remaining_hint() + in.remaining_hint() / 8);
  const std::size_t expected = t->descs.size();
  // Row lines whose echo is their bytes as read (each ends in a line feed
  // alone, as the output's lines do) go out in runs, one write per run of
  // lines that lie one after another in the reader's buffer.
  const bool echo_as_read = out.line_end() == "\n";
  const char* run = nullptr;
  std::size_t run_size = 0;
  auto flush_run = [&] {
    out.write_lines(run, run_size);
    run_size = 0;
  };
  line_widths widths;
  widths.expected = expected;
  // Runs of plain row lines are stored and echoed in one pass over the
  // reader's buffer; any other line, and the block's end, is read below,
  // line by line.
  const bool by_runs = keep_rows && echo_as_read;
  page_warmer warmer;
  for (;;) {
    if (by_runs) {
      const std::string_view held = in.held();
      const std::size_t before = t->rows.size();
      const std::size_t taken =
          split_plain_lines(held, ',', '\'', &t->rows, notes != nullptr ? &widths : nullptr);
      if (taken > 0) {
        if (run_size == 0) run = held.data();
        run_size += taken;
        in.skip(taken);
        if (notes != nullptr && widths.narrow + widths.wide > 0) [[unlikely]] {
          auto told = [&](std::size_t row, std::size_t count) {
            if (count == 0) return;
            notes->row_width(line_no + 1 + (row - before), t->rows[row].size(), expected, count);
          };
          told(widths.first_narrow, widths.narrow);
          told(widths.first_wide, widths.wide);
          widths = line_widths();
          widths.expected = expected;
        }
        line_no += t->rows.size() - before;
        const row_list::spare_room room = t->rows.spare();
        warmer.ask(t->rows.byte_size(), room.bytes, room.bytes_size, room.starts,
                   room.starts_size);
      }
    }
    bool held = in.next_buffered(&line);
    if (!held) {
      flush_run();  // reading on may move the buffer under the run
      if (!in.next(&line)) break;
    }
    ++line_no;
    if (line.empty()) break;
    if (keep_rows) store_row(line, &t->rows, expected, notes, line_no);
    if (held && echo_as_read && line.data()[line.size()] == '\n') {
      // Held lines lie one after another, and any other line ends the run
      // first: the run stays one stretch of the buffer.
      if (run_size == 0) run = line.data();
      run_size += line.size() + 1;
    } else {
      flush_run();
      out.write_line(line);
    }
  }
  flush_run();
  warmer.stop();
  if (keep_rows) t->rows.shrink_to_fit();
  if (notes != nullptr) notes->line = line_no;
  return true;
}

std::optional<table> read_table(line_reader& in, output& out) {
  table t;
  if (!read_block(in, out, &t)) return std::nullopt;
  return t;
}

}  // namespace natjoin
