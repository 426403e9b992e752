// The line reader and the table block reader on arbitrary bytes.
//
// The first four bytes choose how the input is handed over: b0 the line
// reader's block size (16..79 bytes, so that lines cross and outgrow the
// buffer), b1 and b2 the sizes of the pieces a read returns (1..64), b3 whether
// the input fails to read after some bytes (b3 >= 0xf0). The rest is the file.
//
// Checked: the lines equal a plain split of the bytes, read from memory and
// read piece by piece alike; a failing input gives the lines of the bytes
// before the failure; blocks read from both give the same echo and tables;
// the echo holds every non-empty input line in order and only whole lines;
// the header and row splitters return slices of their line, in order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "text/line_reader.h"
#include "text/output.h"
#include "text/reader.h"

namespace natjoin::fuzz {
namespace {

std::vector<std::string> read_all(line_reader& in) {
  std::vector<std::string> lines;
  std::string_view line;
  while (in.next(&line)) lines.emplace_back(line);
  return lines;
}

std::vector<std::string> non_empty(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// The echo's lines: its line end is exactly "\n" (a line may end in '\r').
std::vector<std::string> echo_lines(std::string_view echo) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < echo.size()) {
    std::size_t lf = echo.find('\n', start);
    FUZZ_CHECK(lf != std::string_view::npos);  // only whole lines
    lines.emplace_back(echo.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_row_split(std::string_view line) {
  const char* prev_end = line.data();
  bool first = true;
  std::vector<std::string> values;
  for_each_value(line, [&](std::string_view v) {
    FUZZ_CHECK(inside(v, line));
    // Values come in order; between two of them stands exactly one separator.
    FUZZ_CHECK(v.data() == prev_end + (first ? 0 : 1));
    if (!v.empty() && v[0] == '\'') {
      std::string_view inner = v.substr(1);
      std::size_t q = inner.find('\'');
      // Closed at its first inner quote, or unclosed and running to the end.
      FUZZ_CHECK(q == inner.size() - 1 ||
                 (q == std::string_view::npos && v.data() + v.size() == line.data() + line.size()));
    } else {
      FUZZ_CHECK(v.find(',') == std::string_view::npos);
    }
    prev_end = v.data() + v.size();
    first = false;
    values.emplace_back(v);
  });
  // Only a trailing separator may be left over.
  const char* end = line.data() + line.size();
  FUZZ_CHECK(prev_end == end || prev_end + 1 == end);
  row_list rows;
  split_row(line, &rows);
  FUZZ_CHECK(rows.size() == 1);
  FUZZ_CHECK(rows[0].to_strings() == values);
}

void check_parsed_header(std::string_view line) {
  table t;
  bool rows_follow = parse_header(line, &t);
  std::size_t close = line.rfind(')');
  std::string_view cut = close == std::string_view::npos ? line : line.substr(0, close);
  FUZZ_CHECK(rows_follow == !cut.empty());
  FUZZ_CHECK(cut.substr(0, t.name.size()) == t.name);
  FUZZ_CHECK(t.name.find('(') == std::string::npos);
  if (cut.find('(') == std::string_view::npos) FUZZ_CHECK(t.descs.empty());
  std::size_t bytes = t.name.size();
  for (const rec_desc& d : t.descs) {
    FUZZ_CHECK(!d.name.empty());
    FUZZ_CHECK(cut.find(d.name) != std::string_view::npos);
    FUZZ_CHECK(d.type.find(',') == std::string::npos && d.type.find(' ') == std::string::npos);
    bytes += d.name.size() + d.type.size();
  }
  FUZZ_CHECK(bytes <= cut.size());
}

struct blocks {
  std::string echo;
  std::vector<table> tables;
  std::vector<bool> kept;
};

// Reads every block; with a filter, keeps the rows of names of even length.
blocks read_blocks(line_reader& in, bool filter) {
  blocks b;
  string_sink sink;
  {
    output out(&sink);
    keep_filter keep = [](const table& header) { return header.name.size() % 2 == 0; };
    for (;;) {
      table t;
      bool kept = true;
      if (filter) {
        if (!read_block(in, out, &t, keep, &kept)) break;
      } else {
        std::optional<table> got = read_table(in, out);
        if (!got) break;
        t = std::move(*got);
      }
      b.tables.push_back(std::move(t));
      b.kept.push_back(kept);
    }
    FUZZ_CHECK(out.finish());
  }
  b.echo = std::move(sink.text);
  return b;
}

}  // namespace
}  // namespace natjoin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace natjoin;
  using namespace natjoin::fuzz;
  if (size < 4) return 0;
  const std::size_t block_size = 16 + (bytes[0] & 0x3f);
  const std::vector<std::size_t> pieces{1u + (bytes[1] & 0x3f), 1u + (bytes[2] & 0x3f)};
  const bool fail = bytes[3] >= 0xf0;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 4, size - 4);
  const std::vector<std::string> expected = plain_lines(data);

  {
    line_reader mem(data);
    FUZZ_CHECK(read_all(mem) == expected);
    FUZZ_CHECK(!mem.failed());
    chunked_source src(data, pieces);
    line_reader chunked(&src, block_size);
    FUZZ_CHECK(read_all(chunked) == expected);
    FUZZ_CHECK(!chunked.failed());
  }
  if (fail) {
    const std::size_t fail_after = (bytes[3] & 0x0f) * data.size() / 15;
    chunked_source src(data, pieces, fail_after);
    line_reader failing(&src, block_size);
    // The lines the bytes before the failure end: a last line that the
    // failed read may have cut short is no line.
    const std::string_view before = data.substr(0, fail_after);
    const std::size_t ended = before.rfind('\n');
    FUZZ_CHECK(read_all(failing) == plain_lines(ended == std::string_view::npos
                                                    ? std::string_view()
                                                    : before.substr(0, ended + 1)));
    FUZZ_CHECK(failing.failed());
    FUZZ_CHECK(failing.error() == 5);
  }

  for (const std::string& line : expected) {
    check_row_split(line);
    check_parsed_header(line);
  }

  line_reader mem(data);
  blocks plain = read_blocks(mem, false);
  chunked_source src(data, pieces);
  line_reader chunked(&src, block_size);
  blocks filtered = read_blocks(chunked, true);

  FUZZ_CHECK(plain.echo == filtered.echo);
  FUZZ_CHECK(non_empty(echo_lines(plain.echo)) == non_empty(expected));
  FUZZ_CHECK(plain.tables.size() == filtered.tables.size());
  for (std::size_t i = 0; i < plain.tables.size(); ++i) {
    const table& a = plain.tables[i];
    const table& b = filtered.tables[i];
    FUZZ_CHECK(a.name == b.name && a.descs == b.descs);
    FUZZ_CHECK(filtered.kept[i] == (a.name.size() % 2 == 0));
    if (filtered.kept[i]) {
      FUZZ_CHECK(a.rows == b.rows);
    } else {
      FUZZ_CHECK(b.rows.empty());
    }
  }
  return 0;
}
