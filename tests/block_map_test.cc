// The block map (text/block_map.h) against the block reader it must agree
// with, and the empty-line search under it (util/blank_lines.h) against a
// plain loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "text/block_map.h"
#include "text/line_reader.h"
#include "text/output.h"
#include "text/reader.h"
#include "util/blank_lines.h"

namespace natjoin::testing {
namespace {

// The reference for find_blank_line. The result counts from `from` and points at the line feed
// before the empty line, not at the empty line itself; n means there is none. In "a\r\n\r\nb" the
// line feed at 2 is followed by "\r\n", so the answer is 2.
std::size_t plain_find_blank_line(const std::string& s, std::size_t from, std::size_t n) {
  // A line feed in the last byte cannot match, since the empty line after it needs a line end of
  // its own: "\n" alone gives n, which is 1. Writing the bound as a sum also keeps n == 0 from
  // wrapping around.
  for (std::size_t i = from; i + 1 < from + n; ++i) {
    if (s[i] != '\n') continue;
    if (s[i + 1] == '\n') return i - from;
    if (i + 2 < from + n && s[i + 1] == '\r' && s[i + 2] == '\n') return i - from;
  }
  return n;
}

TEST(BlankLines, FindsTheFirstEmptyLineAsAPlainLoopDoes) {
  struct {
    std::string text;
    std::size_t at;
  } cases[] = {
      {"", 0},
      {"\n", 1},
      {"\n\n", 0},
      {"a\r\n\r\nb", 2},
      {"a\n\r", 3},        // "\r" without its line feed is not a line end
      {"a\r\r\nb\n\n", 5},  // a carriage return not before a line feed is a byte
      {std::string(40, 'x') + "\n\n", 40},
      {std::string(15, 'x') + "\n" + std::string(16, 'y') + "\n\r\n", 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_blank_line(c.text.data(), c.text.size()), c.at) << c.text;
  }
  // Every alignment and tail of the sixteen-byte loop, on text dense with
  // line ends.
  std::mt19937 rng(7);
  // The order matters: the first three entries hold one of each byte, and all six hold two line
  // feeds, one carriage return and three letters.
  const char bytes[] = {'\n', '\r', 'a', 'a', 'a', '\n'};
  for (int round = 0; round < 20000; ++round) {
    std::string s(1 + rng() % 90, 'a');
    // Every third round draws from all six entries, so half the bytes are letters; the other
    // rounds use the first three, a third each, which packs the line ends closer.
    for (char& c : s) c = bytes[rng() % (round % 3 == 0 ? 6 : 3)];
    // s has at least one byte, so the modulus is never zero and n is at least 1.
    const std::size_t from = rng() % s.size();
    const std::size_t n = s.size() - from;
    ASSERT_EQ(find_blank_line(s.data() + from, n), plain_find_blank_line(s, from, n)) << s;
  }
}

// The headers the block reader meets, and the table it reads at each.
struct read_blocks {
  std::vector<std::string> headers;
  std::vector<table> tables;
};

// Keeps a copy of each header's text and ignores the other notes. The vector belongs to the caller
// and must outlive this object.
class header_notes : public read_notes {
 public:
  explicit header_notes(std::vector<std::string>* out) : out_(out) {}
  void header(std::uint64_t, std::string_view text, const table&, bool) override {
    out_->emplace_back(text);
  }
  void header_departs(std::uint64_t, const header_issue&) override {}
  void row_width(std::uint64_t, std::size_t, std::size_t, std::uint64_t) override {}
  void unclosed_quote(std::uint64_t) override {}
  void byte_after_quote(std::uint64_t, char) override {}

 private:
  std::vector<std::string>* out_;
};

// Reads every block of input with the block reader. skip_two_lines is set for a whole file, whose
// first two lines come before the blocks, and clear for a single span, which starts at its header.
read_blocks read_all(std::string_view input, bool skip_two_lines) {
  read_blocks r;
  line_reader in(input);
  std::string_view line;
  if (skip_two_lines) {
    if (in.next(&line)) in.next(&line);
  }
  // The reader needs somewhere to write; what lands in this sink is not compared.
  string_sink sink;
  output out(&sink);
  header_notes notes(&r.headers);
  table t;
  while (read_block(in, out, &t, nullptr, nullptr, &notes)) r.tables.push_back(std::move(t));
  out.finish();
  return r;
}

// Each span, read alone, is the block the reader reads there.
void expect_map_agrees(const std::string& input, std::size_t window) {
  file_source file(input, 5);
  std::vector<block_span> spans;
  ASSERT_TRUE(map_blocks(file, input.size(), &spans, window));
  const read_blocks whole = read_all(input, true);
  // Fatal, because the loop below uses k to index the reader's results as well.
  ASSERT_EQ(spans.size(), whole.tables.size());
  std::uint64_t last_end = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    SCOPED_TRACE("block " + std::to_string(k));
    EXPECT_EQ(spans[k].header, whole.headers[k]);
    // Spans may have gaps between them but may not overlap, be empty or run past the input. These
    // checks come before the substr below, which relies on them.
    ASSERT_LE(last_end, spans[k].begin);
    ASSERT_LT(spans[k].begin, spans[k].end);
    ASSERT_LE(spans[k].end, input.size());
    last_end = spans[k].end;
    const read_blocks alone = read_all(
        std::string_view(input).substr(spans[k].begin, spans[k].end - spans[k].begin), false);
    ASSERT_EQ(alone.tables.size(), 1u);
    EXPECT_EQ(alone.tables[0], whole.tables[k]);
  }
}

TEST(MapBlocks, EachSpanReadAloneIsTheBlockTheReaderReadsThere) {
  // Lines of every kind the block rules tell apart, in random order.
  const std::vector<std::string> lines = {
      "",        "\r",        "R(a int,b int)", "S(b int)\r", ")",        ")x",
      "1,2",     "3,4\r",     "'x,\n",          "a\r\rb",     "T(c text);", "\r\r",
      "5",       "noparen",   "(k int)",        "'q'",
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    // Either of the two leading lines may be missing, so the map also meets inputs that end before
    // any block could start, down to an empty one.
    std::string input = rng() % 4 == 0 ? "" : "(R,S)\n";
    if (rng() % 4 != 0) input += rng() % 2 ? "\n" : "junk\r\n";
    const std::size_t n = rng() % 30;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& l = lines[rng() % lines.size()];
      input += l;
      // An entry that already ends in a line feed gets no second one, which would add an empty
      // line; the empty entry becomes exactly that empty line.
      if (l.empty() || l.back() != '\n') input += '\n';
    }
    if (rng() % 3 == 0 && !input.empty()) input.pop_back();  // a last line without its line feed
    if (rng() % 5 == 0) input += "\r";
    SCOPED_TRACE(input);
    // Windows of 4 to 43 bytes: many are shorter than the 14 bytes of "R(a int,b int)", so headers
    // and line ends fall across window edges.
    expect_map_agrees(input, 4 + rng() % 40);
  }
}

TEST(MapBlocks, LargeBlocksAcrossManyWindows) {
  std::mt19937 rng(3);
  std::string input = "(A,B)\n\n";
  for (int block = 0; block < 40; ++block) {
    input += 'T';
    input += std::to_string(block);
    input += block % 3 == 0 ? "(a int,b int)\r\n" : "(a int,b int)\n";
    const std::size_t rows = rng() % 4 == 0 ? 0 : rng() % 3000;
    for (std::size_t r = 0; r < rows; ++r) {
      input += std::to_string(rng() % 1000) + "," + std::to_string(r) +
               (rng() % 7 == 0 ? "\r\n" : "\n");
    }
    // The empty line that ends a block alternates between the two line ends, and every fifth block
    // is followed by two more empty lines, which must not yield spans.
    input += block % 2 == 0 ? "\n" : "\r\n";
    if (block % 5 == 0) input += "\n\r\n";
  }
  for (std::size_t window : {std::size_t{4}, std::size_t{17}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE("window " + std::to_string(window));
    expect_map_agrees(input, window);
  }
}

TEST(MapBlocks, WhereTheMapGivesUp) {
  const std::string input = "(R)\n\nR(a int)\n1\n";
  std::vector<block_span> spans;
  {
    SCOPED_TRACE("a file shorter than its size");
    file_source file(input);
    EXPECT_FALSE(map_blocks(file, input.size() + 10, &spans));
  }
  {
    SCOPED_TRACE("told to stop");
    file_source file(input);
    const std::atomic<bool> stop{true};
    EXPECT_FALSE(map_blocks(file, input.size(), &spans, 1 << 20, &stop));
  }
  {
    SCOPED_TRACE("a header too long to copy");
    // The header line is "R(", the letters and " int)", so it is 7 bytes over kMaxMappedHeader.
    std::string header = "R(" + std::string(kMaxMappedHeader, 'a') + " int)\n1\n";
    file_source file("(R)\n\n" + header);
    // The 5 added bytes are the "(R)\n\n" in front, so the size given is the true one and only the
    // header's length can make the map give up.
    EXPECT_FALSE(map_blocks(file, header.size() + 5, &spans));
    // Erasing 7 of the letters brings the line to exactly kMaxMappedHeader bytes, the longest that
    // is accepted.
    header.erase(2, 7);  // one that is just short enough
    file_source shorter("(R)\n\n" + header);
    ASSERT_TRUE(map_blocks(shorter, header.size() + 5, &spans));
    ASSERT_EQ(spans.size(), 1u);
    // The 3 bytes taken off are "\n1\n", the header's line feed and the row, leaving the length of
    // the header line.
    EXPECT_EQ(spans[0].header.size(), header.size() - 3);
  }
}

}  // namespace
}  // namespace natjoin::testing
