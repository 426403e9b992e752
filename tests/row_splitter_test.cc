// The row splitter (text/row_splitter.h): its plain-text path against the
// one-line path it must agree with, and whole runs of row lines against
// each line split on its own.
#include "text/row_splitter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace natjoin::testing {
namespace {

// split_plain_lines stores a run of plain lines exactly as split_parts
// stores each line, and stops before the first line it leaves to its
// caller.
TEST(SplitPlainLines, StoresPlainLinesAndStopsBeforeTheOthers) {
  struct lines_case {
    std::string label;
    std::string lines;
    std::size_t taken;  // the bytes of the lines stored
  };
  const std::string v127(127, 'v');
  const std::vector<lines_case> cases = {
      {"nothing", "", 0},
      {"plain lines", "a,b\nc\n,d\n", 9},
      {"empty values", ",a\na,,b\n", 8},
      {"a lone separator is a trailing one", ",\n", 0},
      {"a line without its line feed", "a,b\nc,d", 4},
      {"an empty line", "a\n\nb\n", 2},
      {"a trailing separator", "a\nb,\nc\n", 2},
      {"a quote", "a\nb'\n", 2},
      {"a carriage return", "a\nb\r\n", 2},
      {"a carriage return inside a value", "a\nb\rc\n", 2},
      {"a value of 127 bytes", "a," + v127 + "\n" + v127 + "\n", 2 + 128 + 128},
      {"a value of 128 bytes", "a\nb," + v127 + "v\n", 2},
      {"a last value of 128 bytes", "a\n" + v127 + "v\n", 2},
      {"lines across many 16-byte blocks",
       "0123456789,abcdef\nghijklmnopqrstuvwxyz,0\n,1,2,3,4,5,6\n", 54},
  };
  for (const lines_case& c : cases) {
    SCOPED_TRACE(c.label);
    // Rows already held, and offsets that widen on the way, must not matter.
    for (std::uint64_t narrow_limit : {std::uint64_t{UINT32_MAX}, std::uint64_t{4}}) {
      row_list rows(narrow_limit), expected(narrow_limit);
      rows.push_back({"held"});
      expected.push_back({"held"});
      EXPECT_EQ(split_plain_lines(c.lines, ',', '\'', &rows), c.taken);
      std::string_view taken = std::string_view(c.lines).substr(0, c.taken);
      for (std::size_t at = 0; at < taken.size();) {
        std::size_t end = taken.find('\n', at);
        ASSERT_TRUE(split_parts(taken.substr(at, end - at), ',', &expected));
        at = end + 1;
      }
      EXPECT_TRUE(rows == expected);
      // Rows stored later follow on.
      rows.push_back({"after"});
      expected.push_back({"after"});
      EXPECT_TRUE(rows == expected);
    }
  }
}

// split_plain_lines counts the lines it stores with another number of
// values than expected, with the row of the first of each kind, and only
// those: a line it leaves to its caller is not counted. split_parts tells
// how many values it stored, or that it stored none.
TEST(SplitPlainLines, CountsLinesOfAnotherWidth) {
  struct width_case {
    std::string label;
    std::string lines;
    std::size_t expected;
    std::size_t narrow, wide, first_narrow, first_wide;
  };
  constexpr std::size_t kNone = line_widths::kNone;
  const std::vector<width_case> cases = {
      {"all of the width", "a,b\nc,d\n,\x01\n", 2, 0, 0, kNone, kNone},
      {"fewer and more", "a,b\nc\nd,e,f\ng\nh,i\n", 2, 2, 1, 2, 3},
      {"a table with no attributes", "a\n", 0, 0, 1, kNone, 1},
      {"a line left to the caller is not counted", "a\nb,'\nc\n", 2, 1, 0, 1, kNone},
      {"values in many 16-byte blocks", "0123456789,abcdefghijklmnop,q\nr\n", 3, 1, 0, 2, kNone},
  };
  for (const width_case& c : cases) {
    SCOPED_TRACE(c.label);
    row_list rows;
    rows.push_back({"held"});
    line_widths w;
    w.expected = c.expected;
    split_plain_lines(c.lines, ',', '\'', &rows, &w);
    EXPECT_EQ(w.narrow, c.narrow);
    EXPECT_EQ(w.wide, c.wide);
    EXPECT_EQ(w.first_narrow, c.first_narrow);
    EXPECT_EQ(w.first_wide, c.first_wide);
  }
  row_list rows;
  EXPECT_EQ(split_parts("a,,b", ',', &rows), 3u);
  EXPECT_EQ(split_parts("", ',', &rows), 1u);
  EXPECT_EQ(split_parts(std::string(127, 'v') + ",x" + std::string(200, 'y') + "\r", ',', &rows),
            0u);
  EXPECT_EQ(split_parts(std::string(40, 'v') + "," + std::string(128, 'v'), ',', &rows), 0u);
  EXPECT_EQ(rows.size(), 2u) << "a refused line adds no row";
  EXPECT_EQ(rows[0].to_strings(), (plain_row{"a", "", "b"}));
  EXPECT_EQ(rows[1].to_strings(), (plain_row{""}));
}

// A run of row lines is split as each line alone, up to the first empty
// line; what the lines show is counted from the run's first line: random
// mixes of plain lines and of every line the plain path leaves (quotes
// closed, unclosed and followed by another byte, carriage returns, trailing
// commas, long values), with and without an empty line.
TEST(SplitRowLines, SplitsARunAsEachLineAloneAndCountsWhatItShows) {
  const std::vector<std::string> parts = {"1",
                                          "ab",
                                          "",
                                          "x y",
                                          "'q,r'",
                                          "'q'z",
                                          "'",
                                          "\r",
                                          "\x1a",
                                          "a'",
                                          std::string(127, 'v'),
                                          std::string(128, 'w'),
                                          std::string(20000, 'u')};
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t expected = 1 + rng() % 3;
    std::string text;
    const std::size_t count = rng() % 60;
    const std::size_t blank_at = rng() % 2 == 0 ? rng() % (count + 1) : count + 1;
    for (std::size_t l = 0; l < count; ++l) {
      if (l != blank_at) {
        const std::size_t values = 1 + rng() % 4;
        for (std::size_t v = 0; v < values; ++v) {
          if (v > 0) text += ',';
          const unsigned pick = rng() % 30;
          text += pick < parts.size() ? parts[pick] : std::to_string(rng() % 1000);
        }
        if (rng() % 20 == 0) text += ',';
      }
      text += rng() % 10 == 0 ? "\r\n" : "\n";
    }
    // The lines by the line rules, up to the first empty one.
    std::vector<std::string> lines;
    bool crlf = false, blank = false;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t lf = text.find('\n', at);
      std::string line = text.substr(at, lf - at);
      const bool cr = !line.empty() && line.back() == '\r';
      if (cr) line.pop_back();
      if (line.empty()) {
        blank = true;
        break;
      }
      crlf = crlf || cr;
      lines.push_back(line);
      at = lf + 1;
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ", text '" + escape(text) + "'");
    // What each line alone gives.
    row_list want;
    row_facts want_facts;
    std::size_t want_bytes = 0;
    for (std::size_t l = 0; l < lines.size(); ++l) {
      const std::size_t values = split_row(lines[l], &want, &want_facts, l);
      if (values != expected) want_facts.widths.note(l, values, expected, 1);
      want_bytes = text.find('\n', want_bytes) + 1;
    }
    row_list got;
    got.push_back({"held"});  // rows held before must not matter
    row_facts facts;
    const lines_split done = split_row_lines(text, expected, &got, &facts);
    ASSERT_EQ(done.lines, lines.size());
    ASSERT_EQ(done.bytes, want_bytes);
    EXPECT_EQ(done.empty_line, blank);
    EXPECT_EQ(done.crlf, crlf);
    ASSERT_EQ(got.size(), want.size() + 1);
    for (std::size_t r = 0; r + 1 < got.size(); ++r) {
      ASSERT_EQ(got[r + 1].to_strings(), want[r].to_strings()) << "row " << r;
    }
    const width_tally& w = facts.widths;
    const width_tally& v = want_facts.widths;
    EXPECT_EQ(w.narrow, v.narrow);
    EXPECT_EQ(w.wide, v.wide);
    if (v.narrow > 0) {
      EXPECT_EQ(w.first_narrow_line, v.first_narrow_line);
      EXPECT_EQ(w.first_narrow_values, v.first_narrow_values);
    }
    if (v.wide > 0) {
      EXPECT_EQ(w.first_wide_line, v.first_wide_line);
      EXPECT_EQ(w.first_wide_values, v.first_wide_values);
    }
    EXPECT_EQ(facts.unclosed, want_facts.unclosed);
    EXPECT_EQ(facts.first_unclosed, want_facts.first_unclosed);
    EXPECT_EQ(facts.after_quote, want_facts.after_quote);
    EXPECT_EQ(facts.first_after_quote, want_facts.first_after_quote);
    EXPECT_EQ(facts.after_quote_byte, want_facts.after_quote_byte);
  }
}

}  // namespace
}  // namespace natjoin::testing
