#include "text/reader.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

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
    std::string_view name =
        line.substr(pos, space == std::string_view::npos ? line.size() - pos : space - pos);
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
void tell(const row_facts& f, std::uint64_t first_line, std::size_t expected, read_notes* notes) {
  const width_tally& w = f.widths;
  if (w.narrow > 0) {
    notes->row_width(first_line + w.first_narrow_line, w.first_narrow_values, expected, w.narrow);
  }
  if (w.wide > 0) {
    notes->row_width(first_line + w.first_wide_line, w.first_wide_values, expected, w.wide);
  }
  if (f.unclosed > 0) notes->unclosed_quote(first_line + f.first_unclosed, f.unclosed);
  if (f.after_quote > 0) {
    notes->byte_after_quote(first_line + f.first_after_quote, f.after_quote_byte, f.after_quote);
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

// Row lines are read a window at a time. A block's first window, the lines
// the line reader holds (up to kFirstWindow), is split on the reading
// thread, up to the block's end. A block that goes on is large: its lines
// then pass through windows of kWindow bytes of their own, each split by
// the pool's workers in units cut at line ends, while one of them echoes
// the window before and reads the window after (the reads and the echo
// wait on the system, and the splitting goes on meanwhile), and the rows
// of the window before are copied into the table. The lines of a window
// past the block's end are split for nothing, and go back to the line
// reader with the window read after it: at most two windows a block.
// Windows of 2 MiB read as fast as larger ones and hold less
// (bench/RESULTS.md).
constexpr std::size_t kFirstWindow = std::size_t{1} << 20;
constexpr std::size_t kWindow = std::size_t{2} << 20;
// The least bytes of lines a unit holds: a unit's rows go to a list of
// their own, which is then copied into the table's.
constexpr std::size_t kUnitBytes = std::size_t{64} << 10;
// Windows take the pool's workers from this many on: the read, the echo
// and the asks for pages each hold a worker, and the copies are work that
// splitting on one thread does without; on fewer, a large block is split
// a window at a time on one worker while another asks for the pages ahead
// (on three, both took as long; bench/RESULTS.md).
constexpr unsigned kWindowWorkers = 4;

// One unit of a window: its rows, what its lines showed, and what it took.
struct split_unit {
  row_list rows;
  row_facts facts;
  lines_split done;
};

// Echoes row lines (whole lines, each ending in '\n') to out: as read when
// `as_read` (no line of them ends in "\r\n", and the output's line end is
// "\n"), in writes of whole lines of at most a chunk, else line by line.
void echo_lines(std::string_view lines, bool as_read, output& out) {
  while (!lines.empty()) {
    std::size_t n = lines.find('\n') + 1;
    if (as_read) {
      if (lines.size() <= output::kChunkSize) {
        n = lines.size();
      } else if (n < output::kChunkSize) {
        n = lines.rfind('\n', output::kChunkSize - 1) + 1;
      }
      out.write_lines(lines.data(), n);
    } else {
      std::string_view line = lines.substr(0, n - 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out.write_line(line);
    }
    lines.remove_prefix(n);
  }
}

// A window of a large block: its bytes, of which the first `lines` are
// whole lines, cut into units and split into their rows.
struct window {
  pod_buffer<char> text;
  std::size_t size = 0;          // bytes held
  std::size_t head = 0;          // of them, the last line of the window before
  std::size_t lines = 0;         // of them, whole lines: up to the last line end
  std::vector<std::size_t> cut;  // where each unit starts, and the end
  std::vector<split_unit> units;
  std::size_t taken = 0;  // units that hold lines of the block
  lines_split done;       // what those took in all

  std::string_view view() const { return {text.data(), size}; }
  // Reads the window: the last, unfinished line of `before`, then up to
  // `bytes` more of the input.
  void read(const window& before, std::size_t bytes, line_reader& in) {
    head = before.size - before.lines;
    text.resize(head + bytes);
    if (head > 0) std::memcpy(text.data(), before.text.data() + before.lines, head);
    size = head + in.take(text.data() + head, bytes);
    const std::size_t last = view().rfind('\n');
    lines = last == std::string_view::npos ? 0 : last + 1;
  }
};

// Splits the lines of a block's windows side by side, as above, up to the
// block's end; false, having split none, when the block's next line is not
// whole in a window (it is longer than a window, or the input's last one,
// without a line feed), for the caller to read as it reads any line.
// line_no is the number of the last line read, and is kept up to date.
class window_reader {
 public:
  window_reader(line_reader& in, output& out, table* t, read_notes* notes, std::uint64_t* line_no,
                thread_pool& pool)
      : in_(in),
        out_(out),
        t_(t),
        notes_(notes),
        line_no_(line_no),
        pool_(pool),
        expected_(t->descs.size()),
        echo_as_read_(out.line_end() == "\n") {}

  // Reads the block's lines up to its end (true), or up to a line the
  // caller is to read (false).
  bool read() {
    window* split = &windows_[0];
    window* echo = &windows_[1];
    window* next = &windows_[2];
    split->read(window(), kWindow, in_);
    bool echoing = false;
    for (;;) {
      if (split->lines == 0) {
        // Nothing more to split here: the rest goes back to the line reader.
        if (echoing) finish(*echo);
        give_back(echoing ? echo : nullptr, echoing ? echo->lines : 0, split);
        return false;
      }
      cut(split);
      // One job: the read of the next window and the echo of the one
      // before, each a unit of its own (both wait on the system, for
      // different things), the pages of the table that this window's rows
      // will take, the units of this window, and the copies of the rows of
      // the window before into the table.
      const std::size_t units = split->cut.size() - 1;
      std::atomic<std::size_t> ended{units};
      const present_pages::pieces ahead = pages_for(echoing ? echo : nullptr, *split);
      const std::size_t asks = ahead.size();
      auto job = [&](std::size_t copies, const auto& copy) {
        pool_.run(2 + asks + units + copies, [&](std::size_t u, unsigned) {
          if (u == 0) {
            next->read(*split, kWindow, in_);
          } else if (u == 1) {
            if (echoing) echo_window(*echo);
          } else if (u < 2 + asks) {
            ahead.ask(u - 2);
          } else if (u < 2 + asks + units) {
            split_unit_of(split, u - 2 - asks, ended);
          } else {
            copy(u - 2 - asks - units);
          }
        });
      };
      if (echoing) {
        append_rows(*echo, job);
      } else {
        job(0, [](std::size_t) {});
      }
      took(split, ended.load());
      std::swap(echo, split);
      std::swap(split, next);
      echoing = true;
      if (echo->done.empty_line) {
        finish(*echo);
        const std::size_t empty = echo->done.bytes;
        const std::size_t after = empty + (echo->text[empty] == '\n' ? 1 : 2);
        give_back(echo, after, split);
        ++*line_no_;
        return true;
      }
    }
  }

 private:
  // The table's fresh memory that the rows of `next` will take once those
  // of `copying` (null: none) are in it, to be made present while the
  // workers split and copy.
  present_pages::pieces pages_for(const window* copying, const window& next) const {
    std::size_t bytes = 0, rows = 0;
    for (std::size_t k = 0; copying != nullptr && k < copying->taken; ++k) {
      bytes += copying->units[k].rows.byte_size();
      rows += copying->units[k].rows.size();
    }
    return fresh_pages_for(t_->rows, bytes, rows, next.lines);
  }

  // Cuts the window's lines into units at line ends.
  void cut(window* w) const {
    const std::size_t n = w->lines;
    const std::size_t count = pool_.units_for(n, kUnitBytes);
    const std::string_view lines(w->text.data(), n);
    w->cut.assign(count + 1, n);
    w->cut[0] = 0;
    for (std::size_t k = 1; k < count; ++k) {
      const std::size_t from = std::max(n / count * k, w->cut[k - 1]);
      w->cut[k] = from == n ? n : lines.find('\n', from) + 1;
    }
    if (w->units.size() < count) w->units.resize(count);
  }

  // Splits unit u of w; `ended` is the first unit that met the block's end.
  void split_unit_of(window* w, std::size_t u, std::atomic<std::size_t>& ended) const {
    split_unit& s = w->units[u];
    s.rows.clear();
    s.facts = row_facts();
    s.done = lines_split();
    // The units after the block's end have nothing to split.
    if (u > ended.load(std::memory_order_relaxed)) return;
    const std::string_view lines(w->text.data() + w->cut[u], w->cut[u + 1] - w->cut[u]);
    s.done = split_row_lines(lines, expected_, &s.rows, notes_ != nullptr ? &s.facts : nullptr);
    if (!s.done.empty_line) return;
    std::size_t at = ended.load(std::memory_order_relaxed);
    while (u < at && !ended.compare_exchange_weak(at, u, std::memory_order_relaxed)) {
    }
  }

  // After w's units are split: which hold lines of the block, what they
  // took, and what they showed, told in line order.
  void took(window* w, std::size_t ended) {
    const std::size_t units = w->cut.size() - 1;
    w->taken = std::min(ended, units - 1) + 1;
    w->done = lines_split();
    for (std::size_t k = 0; k < w->taken; ++k) {
      const split_unit& s = w->units[k];
      if (notes_ != nullptr) tell(s.facts, *line_no_ + 1, expected_, notes_);
      *line_no_ += s.done.lines;
      w->done.lines += s.done.lines;
    }
    const split_unit& last = w->units[w->taken - 1];
    w->done.bytes = w->cut[w->taken - 1] + last.done.bytes;
    w->done.empty_line = last.done.empty_line;
  }

  void echo_window(const window& w) const {
    for (std::size_t k = 0; k < w.taken; ++k) {
      const split_unit& s = w.units[k];
      echo_lines(std::string_view(w.text.data() + w.cut[k], s.done.bytes),
                 echo_as_read_ && !s.done.crlf, out_);
    }
  }

  // Appends w's rows to the table, the copies made by job(count, copy).
  template <typename Job>
  void append_rows(const window& w, Job&& job) {
    parts_.clear();
    for (std::size_t k = 0; k < w.taken; ++k) parts_.push_back(w.units[k].rows.view());
    t_->rows.append_parts(parts_.data(), parts_.size(), job);
  }

  // The rows and the echo of the last window split.
  void finish(const window& w) {
    append_rows(w, [&](std::size_t count, const auto& copy) {
      pool_.run(count, [&](std::size_t k, unsigned) { copy(k); });
    });
    echo_window(w);
  }

  // Gives back to the line reader what was read and not taken: the bytes
  // of `last` from `from` on (null: none) and those that `after`, read
  // after it, read from the input.
  void give_back(const window* last, std::size_t from, const window* after) {
    in_.put_back(std::string_view(after->text.data() + after->head, after->size - after->head));
    if (last != nullptr) in_.put_back(last->view().substr(from));
  }

  line_reader& in_;
  output& out_;
  table* t_;
  read_notes* notes_;
  std::uint64_t* line_no_;
  thread_pool& pool_;
  const std::size_t expected_;
  const bool echo_as_read_;
  window windows_[3];
  std::vector<row_list_view> parts_;
};

// Reads the row lines of a kept table into t->rows, echoing them, up to
// and with the empty line that ends the block, or the end of the input.
// line_no is the number of the last line read, and is kept up to date.
// The length of lines up to and including their first empty line ("" or
// "\r" between line feeds), or npos when they hold none.
std::size_t through_empty_line(std::string_view lines) {
  if (lines.substr(0, 1) == "\n") return 1;
  if (lines.substr(0, 2) == "\r\n") return 2;
  for (std::size_t at = lines.find('\n'); at != std::string_view::npos;
       at = lines.find('\n', at + 1)) {
    if (lines.substr(at + 1, 1) == "\n") return at + 2;
    if (lines.substr(at + 1, 2) == "\r\n") return at + 3;
  }
  return std::string_view::npos;
}

void read_rows(line_reader& in, output& out, table* t, read_notes* notes, std::uint64_t* line_no,
               thread_pool* pool) {
  const std::size_t expected = t->descs.size();
  const bool echo_as_read = out.line_end() == "\n";
  std::unique_ptr<window_reader> windows;
  bool first = true;
  for (;;) {
    std::string_view held = in.held();
    // A small block ends in the bytes held already: holding a whole
    // window more for each would move the held bytes once per block.
    const bool end_held = first && through_empty_line(held) != std::string_view::npos;
    if (held.size() < kFirstWindow && !end_held) held = in.hold(kFirstWindow);
    const std::size_t last = held.rfind('\n', kFirstWindow - 1);
    if (last == std::string_view::npos) {
      // No whole line held: the input's last line, without its line feed,
      // or a line longer than the window, which next() reads whole.
      std::string_view line;
      if (!in.next(&line)) return;
      ++*line_no;
      store_row(line, &t->rows, expected, notes, *line_no);
      out.write_line(line);
      continue;
    }
    if (!first && pool == nullptr) pool = &thread_pool::shared();
    if (!first && pool->size() >= kWindowWorkers) {
      if (!windows) windows = std::make_unique<window_reader>(in, out, t, notes, line_no, *pool);
      if (windows->read()) return;
      continue;
    }
    std::string_view lines = held.substr(0, last + 1);
    // The first window holds the lines that follow the block too; the
    // splitter reserves room for every line it is given, so it is given
    // those up to the block's end, when the end is in the window: a small
    // block then takes a small block of memory, not a large page.
    if (first) lines = lines.substr(0, through_empty_line(lines));
    row_facts facts;
    lines_split done;
    if (first) {
      done = split_row_lines(lines, expected, &t->rows, notes != nullptr ? &facts : nullptr);
    } else {
      // A large block on few workers: the lines split here, while another
      // worker (or this one, after) asks for the pages that the next
      // window's rows will take, which costs less than the first writes to
      // them.
      const present_pages::pieces fresh =
          fresh_pages_for(t->rows, lines.size(), lines.size() / 16, lines.size());
      pool->run(1 + fresh.size(), [&](std::size_t u, unsigned) {
        if (u == 0) {
          done = split_row_lines(lines, expected, &t->rows, notes != nullptr ? &facts : nullptr);
        } else {
          fresh.ask(u - 1);
        }
      });
    }
    const bool was_first = first;
    first = false;
    if (notes != nullptr) tell(facts, *line_no + 1, expected, notes);
    echo_lines(lines.substr(0, done.bytes), echo_as_read && !done.crlf, out);
    in.skip(done.bytes);
    *line_no += done.lines;
    if (done.empty_line) {
      in.skip(lines[done.bytes] == '\n' ? 1 : 2);  // "\n" or "\r\n"
      ++*line_no;
      return;
    }
    if (was_first) {
      // The block outlasts its first window: room for the rest of the
      // input, asked for at once, so that a large table grows in place.
      // Asked for before the first window, the rest of the input would be
      // reserved for every small table, and each would touch a large page
      // of its own: 100,000 small tables then took 10 s.
      const std::size_t rest = in.remaining_hint();
      t->rows.reserve_hint(t->rows.byte_size() + rest + rest / 8);
    }
  }
}

}  // namespace

bool read_block(line_reader& in, output& out, table* t, const keep_filter& keep, bool* kept,
                read_notes* notes, thread_pool* pool) {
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
  if (keep_rows) {
    read_rows(in, out, t, notes, &line_no, pool);
    t->rows.shrink_to_fit();
    if (notes != nullptr) notes->line = line_no;
    return true;
  }
  // Rows echoed only: lines whose echo is their bytes as read (each ends
  // in a line feed alone, as the output's lines do) go out in runs, one
  // write per run of lines that lie one after another in the reader's
  // buffer.
  const bool echo_as_read = out.line_end() == "\n";
  const char* run = nullptr;
  std::size_t run_size = 0;
  auto flush_run = [&] {
    out.write_lines(run, run_size);
    run_size = 0;
  };
  for (;;) {
    bool held = in.next_buffered(&line);
    if (!held) {
      flush_run();  // reading on may move the buffer under the run
      if (!in.next(&line)) break;
    }
    ++line_no;
    if (line.empty()) break;
    if (held && echo_as_read && line.data()[line.size()] == '\n') {
      // Held lines lie one after another, and any other line ends the run
      // first: the run stays one stretch of the buffer. A run goes out by
      // the output's chunk, which it would otherwise outgrow.
      if (run_size == 0) run = line.data();
      run_size += line.size() + 1;
      if (run_size >= output::kChunkSize) flush_run();
    } else {
      flush_run();
      out.write_line(line);
    }
  }
  flush_run();
  if (notes != nullptr) notes->line = line_no;
  return true;
}

std::optional<table> read_table(line_reader& in, output& out) {
  table t;
  if (!read_block(in, out, &t)) return std::nullopt;
  return t;
}

}  // namespace natjoin
