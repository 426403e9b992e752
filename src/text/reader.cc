#include "text/reader.h"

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

void split_row(std::string_view line, row_list* rows) {
  // Without quotes a row line is its values between commas, a trailing
  // comma adding none: stored in one step unless a value is long.
  if (!line.empty() && std::memchr(line.data(), '\'', line.size()) == nullptr) {
    std::string_view body = line.back() == ',' ? line.substr(0, line.size() - 1) : line;
    if (rows->push_split(body, ',')) return;
  }
  rows->begin_row();
  for_each_value(line, [rows](std::string_view v) { rows->add_value(v); });
}

bool read_block(line_reader& in, output& out, table* t, const keep_filter& keep,
                bool* kept) {
  std::string_view line;
  if (!in.next(&line)) return false;
  // The empty line that stands for the one ending the previous block.
  out.write_line({});
  out.write_line(line);
  while (line.empty()) {
    if (!in.next(&line)) return false;
    out.write_line(line);
  }

  t->rows.clear();
  bool reads_rows = parse_header(line, t);
  bool keep_rows = !keep || keep(*t);
  if (kept != nullptr) *kept = keep_rows;
  if (!reads_rows) return true;
  if (keep_rows) t->rows.reserve_hint(in.remaining_hint() + in.remaining_hint() / 8);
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
  // Runs of plain row lines are stored and echoed in one pass over the
  // reader's buffer; any other line, and the block's end, is read below,
  // line by line.
  const bool by_runs = keep_rows && echo_as_read;
  for (;;) {
    if (by_runs) {
      const std::string_view held = in.held();
      const std::size_t taken = t->rows.push_lines(held, ',', '\'');
      if (taken > 0) {
        if (run_size == 0) run = held.data();
        run_size += taken;
        in.skip(taken);
      }
    }
    bool held = in.next_buffered(&line);
    if (!held) {
      flush_run();  // reading on may move the buffer under the run
      if (!in.next(&line)) break;
    }
    if (line.empty()) break;
    if (keep_rows) split_row(line, &t->rows);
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
  if (keep_rows) t->rows.shrink_to_fit();
  return true;
}

std::optional<table> read_table(line_reader& in, output& out) {
  table t;
  if (!read_block(in, out, &t)) return std::nullopt;
  return t;
}

}  // namespace natjoin
