#include "text/reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "text/line_reader.h"

namespace natjoin::testing {
namespace {

struct header_case {
  std::string line;
  std::string name;
  std::vector<rec_desc> descs;
  bool reads_rows;
};

TEST(ParseHeader, SplitsNameAndDescriptorsOrRefusesTheLine) {
  const std::vector<header_case> cases = {
      // The format's own examples.
      {"R(a int,b int)", "R", {{"a", "int"}, {"b", "int"}}, true},
      {"S(b int, c char(10))", "S", {{"b", "int"}, {"c", "char(10)"}}, true},
      {"T(x int);", "T", {{"x", "int"}}, true},
      {"U()", "U", {}, true},
      {"V (a int)", "V ", {{"a", "int"}}, true},
      {"W(a ,b x)", "W", {{"a", ""}, {"b", "x"}}, true},
      // Text after the last ')' goes; inner parentheses stay.
      {"R(a int,b char(10)) trailing words", "R", {{"a", "int"}, {"b", "char(10)"}}, true},
      {"R(a char(10))", "R", {{"a", "char(10)"}}, true},
      {"R(a int)x)y", "R", {{"a", "int)x"}}, true},
      {"R(a int)\r", "R", {{"a", "int"}}, true},
      // A space before ',' makes the next name begin with ','.
      {"R(a int ,b int)", "R", {{"a", "int"}, {",b", "int"}}, true},
      // Spaces before a name and between name and type; repeated commas.
      {"R(  a   int,b int)", "R", {{"a", "int"}, {"b", "int"}}, true},
      {"R(a int,,,b int)", "R", {{"a", "int"}, {"b", "int"}}, true},
      {"R(,a int)", "R", {{",a", "int"}}, true},
      {"R(a  )", "R", {{"a", ""}}, true},
      {"R(a\tint)", "R", {{"a\tint", ""}}, true},
      {"(a int)", "", {{"a", "int"}}, true},
      {"R()x", "R", {}, true},
      {"()", "", {}, true},
      {"x)", "x", {}, true},
      {"R(a int)(b int)", "R", {{"a", "int)(b"}, {"int", ""}}, true},
      // The last ')' is the first character: nothing is kept, no rows follow.
      {")x", "", {}, false},
      {")", "", {}, false},
      {"))", ")", {}, true},
      // Outside the format. A non-empty header without ')' is parsed as it
      // stands.
      {"R(a int", "R", {{"a", "int"}}, true},
      {"R(a int,b", "R", {{"a", "int"}, {"b", ""}}, true},
      {"R", "R", {}, true},
      {"(", "", {}, true},
      {"R(", "R", {}, true},
      // A name scan that meets the end of the line takes the rest of the line
      // as the name, with an empty type, and ends the list.
      {"R(a)", "R", {{"a", ""}}, true},
      {"R(a int,b)", "R", {{"a", "int"}, {"b", ""}}, true},
      {"R(a int,b,c int)", "R", {{"a", "int"}, {"b,c", "int"}}, true},
      {"R(a int,bc)", "R", {{"a", "int"}, {"bc", ""}}, true},
      // Skipping spaces up to the end of the line adds no descriptor.
      {"R(a int )", "R", {{"a", "int"}}, true},
      {"R(a int   )", "R", {{"a", "int"}}, true},
      {"R( )", "R", {}, true},
      // Spaces on both sides of ',': "," becomes a name, the next name its
      // type, and the last word a name that meets the end of the line.
      {"R(a int , b int)", "R", {{"a", "int"}, {",", "b"}, {"int", ""}}, true},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE("header '" + escape(c.line) + "'");
    table t;
    t.name = "stale";
    t.descs = {{"old", "x"}};
    t.rows.push_back({"kept"});
    EXPECT_EQ(parse_header(c.line, &t), c.reads_rows);
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.descs, c.descs);
    EXPECT_EQ(rows_of(t), (std::vector<plain_row>{{"kept"}})) << "rows are left alone";
  }
}

struct row_case {
  std::string line;
  plain_row values;
};

TEST(SplitRow, SplitsAtCommasOutsideSingleQuotes) {
  const std::string nul("a\0b", 3);
  const std::vector<row_case> cases = {
      // The format's own examples.
      {"1,2", {"1", "2"}},
      {"1,,2", {"1", "", "2"}},
      {"1,2,", {"1", "2"}},
      {",1", {"", "1"}},
      {"'x, y',2", {"'x, y'", "2"}},
      // Empty values and trailing commas.
      {"", {}},
      {",", {""}},
      {",,", {"", ""}},
      {"1", {"1"}},
      // Spaces belong to the values; a line of spaces is one value.
      {"   ", {"   "}},
      {" a , b ", {" a ", " b "}},
      // Quoted values keep their quotes; the character after the closing
      // quote is skipped as the separator, whatever it is.
      {"'a'", {"'a'"}},
      {"'a',", {"'a'"}},
      {"'a',,b", {"'a'", "", "b"}},
      {"'a'x,b", {"'a'", "", "b"}},
      {"'a'b", {"'a'"}},
      {"'a''b'", {"'a'", "b'"}},
      {"a,'b,c'd,e", {"a", "'b,c'", "", "e"}},
      {"''", {"''"}},
      {"'',x", {"''", "x"}},
      {"x'y,z", {"x'y", "z"}},
      {"'x,y'", {"'x,y'"}},
      // An unterminated quote runs to the end of the line.
      {"'abc", {"'abc"}},
      {"1,'a,b", {"1", "'a,b"}},
      {"'", {"'"}},
      {"1,'", {"1", "'"}},
      // Bytes are bytes.
      {nul + ",\xff", {nul, "\xff"}},
      {"a\rb,\x1a", {"a\rb", "\x1a"}},
      // Lines around the 16-byte blocks rows are split in, and values at and
      // past 127 bytes, the longest one length byte holds.
      {std::string(15, 'a') + "," + std::string(16, 'b'),
       {std::string(15, 'a'), std::string(16, 'b')}},
      {std::string(16, 'a') + ",", {std::string(16, 'a')}},
      {std::string(16, 'a') + ",c", {std::string(16, 'a'), "c"}},
      {"a," + std::string(30, 'b') + ",c,", {"a", std::string(30, 'b'), "c"}},
      {std::string(17, ','), plain_row(17, "")},
      {std::string(127, 'v') + "," + std::string(128, 'w') + ",x",
       {std::string(127, 'v'), std::string(128, 'w'), "x"}},
      {std::string(300, 'z'), {std::string(300, 'z')}},
  };
  for (const row_case& c : cases) {
    SCOPED_TRACE("row '" + escape(c.line) + "'");
    plain_row seen;
    for_each_value(c.line, [&seen](std::string_view v) { seen.emplace_back(v); });
    EXPECT_EQ(seen, c.values);
    row_list rows;
    rows.push_back({"before"});
    split_row(c.line, &rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].to_strings(), c.values);
  }
}

// A read_table run over a whole input (the part after the two lines the
// driver reads itself): the echo and the tables returned.
struct block_case {
  std::string label;
  std::string input;
  std::string echo;
  std::vector<plain_table> tables;
};

const std::vector<block_case>& block_cases() {
  static const std::vector<block_case> cases = {
      {"empty input", "", "", {}},
      {"one block",
       "R(a int)\n1\n2\n",
       "\nR(a int)\n1\n2\n",
       {{"R", {{"a", "int"}}, {{"1"}, {"2"}}}}},
      {"blocks separated by one empty line",
       "R(a int)\n1\n\nS(b x,c y)\n2,3\n",
       "\nR(a int)\n1\n\nS(b x,c y)\n2,3\n",
       {{"R", {{"a", "int"}}, {{"1"}}}, {"S", {{"b", "x"}, {"c", "y"}}, {{"2", "3"}}}}},
      {"leading empty lines are echoed",
       "\n\nR(a int)\n1\n",
       "\n\n\nR(a int)\n1\n",
       {{"R", {{"a", "int"}}, {{"1"}}}}},
      {"two empty lines between blocks are both echoed",
       "R(a int)\n1\n\n\nS(b int)\n2\n",
       "\nR(a int)\n1\n\n\nS(b int)\n2\n",
       {{"R", {{"a", "int"}}, {{"1"}}}, {"S", {{"b", "int"}}, {{"2"}}}}},
      {"the empty line after the last block is consumed",
       "R(a int)\n1\n\n",
       "\nR(a int)\n1\n",
       {{"R", {{"a", "int"}}, {{"1"}}}}},
      {"further empty lines at the end are echoed",
       "R(a int)\n1\n\n\n\n",
       "\nR(a int)\n1\n\n\n\n",
       {{"R", {{"a", "int"}}, {{"1"}}}}},
      {"only empty lines", "\n\n", "\n\n\n", {}},
      {"header then end of input",
       "R(a int,b int)\n",
       "\nR(a int,b int)\n",
       {{"R", {{"a", "int"}, {"b", "int"}}, {}}}},
      {"header without line feed", "R(a int)", "\nR(a int)\n", {{"R", {{"a", "int"}}, {}}}},
      {"last row without line feed",
       "R(a int)\n1,2",
       "\nR(a int)\n1,2\n",
       {{"R", {{"a", "int"}}, {{"1", "2"}}}}},
      {"a header after rows is a row",
       "R(a int)\n1\nS(b int)\n2\n",
       "\nR(a int)\n1\nS(b int)\n2\n",
       {{"R", {{"a", "int"}}, {{"1"}, {"S(b int)"}, {"2"}}}}},
      {"a line of spaces is a row, not a block end",
       "R(a int)\n1\n  \nS(b int)\n",
       "\nR(a int)\n1\n  \nS(b int)\n",
       {{"R", {{"a", "int"}}, {{"1"}, {"  "}, {"S(b int)"}}}}},
      {"rows of any width are kept as read",
       "R(a int,b int)\n1\n1,2,3\n\n",
       "\nR(a int,b int)\n1\n1,2,3\n",
       {{"R", {{"a", "int"}, {"b", "int"}}, {{"1"}, {"1", "2", "3"}}}}},
      {"header text after the last ')' is echoed",
       "T(x int); comment\n1\n",
       "\nT(x int); comment\n1\n",
       {{"T", {{"x", "int"}}, {{"1"}}}}},
      {"')x' reads no rows; the next line starts a block",
       ")x\n1,2\n\nS(b int)\n3\n",
       "\n)x\n\n1,2\n\nS(b int)\n3\n",
       {{"", {}, {}}, {"1,2", {}, {}}, {"S", {{"b", "int"}}, {{"3"}}}}},
      {"')' at the end of the input",
       "R(a int)\n1\n\n)",
       "\nR(a int)\n1\n\n)\n",
       {{"R", {{"a", "int"}}, {{"1"}}}, {"", {}, {}}}},
      {"CRLF line ends",
       "R(a int)\r\n1\r\n\r\nS(b int)\r\n2\r\n",
       "\nR(a int)\n1\n\nS(b int)\n2\n",
       {{"R", {{"a", "int"}}, {{"1"}}}, {"S", {{"b", "int"}}, {{"2"}}}}},
      {"a lone CR is an ordinary byte",
       "R(a int)\r\r\n1\r2,\r\r\n\r\n\rS\n",
       "\nR(a int)\r\n1\r2,\r\n\n\rS\n",
       {{"R", {{"a", "int"}}, {{"1\r2", "\r"}}}, {"\rS", {}, {}}}},
      {"CR at the very end stays in the line",
       "R(a int)\n1\r",
       "\nR(a int)\n1\r\n",
       {{"R", {{"a", "int"}}, {{"1\r"}}}}},
      {"0x1A is an ordinary byte",
       "R(a int)\n1\x1a"
       "2\n\x1a\nx\n",
       "\nR(a int)\n1\x1a"
       "2\n\x1a\nx\n",
       {{"R",
         {{"a", "int"}},
         {{"1\x1a"
           "2"},
          {"\x1a"},
          {"x"}}}}},
      {"NUL bytes are kept",
       std::string("R(a int)\n1\0,2\n", 14),
       std::string("\nR(a int)\n1\0,2\n", 15),
       {{"R", {{"a", "int"}}, {{std::string("1\0", 2), "2"}}}}},
      {"quoted values",
       "S(b int, c char(10))\n2,'x,y'\n4,z\n",
       "\nS(b int, c char(10))\n2,'x,y'\n4,z\n",
       {{"S", {{"b", "int"}, {"c", "char(10)"}}, {{"2", "'x,y'"}, {"4", "z"}}}}},
  };
  return cases;
}

TEST(ReadTable, WholeInputs) {
  for (const block_case& c : block_cases()) {
    SCOPED_TRACE(c.label);
    blocks_read r = read_all_blocks(c.input);
    EXPECT_EQ(escape(r.echo), escape(c.echo));
    ASSERT_EQ(r.tables.size(), c.tables.size());
    for (std::size_t i = 0; i < c.tables.size(); ++i) {
      EXPECT_EQ(describe(r.tables[i]), describe(c.tables[i])) << "table " << i;
      EXPECT_EQ(r.tables[i], from_plain(c.tables[i])) << "table " << i;
    }
  }
}

// Row lines are echoed in runs of the reader's buffer: whatever pieces the
// input arrives in and however small the buffer, the echo and the tables are
// those of the whole input read at once; with "\r\n" line ends every line
// of the echo ends in them instead.
TEST(ReadTable, SameResultWhateverThePiecesAndLineEnds) {
  for (const block_case& c : block_cases()) {
    SCOPED_TRACE(c.label);
    for (std::size_t block : {1, 2, 3, 5, 8, 16, 64}) {
      for (std::size_t step : {1, 3, 7}) {
        for (std::string_view line_end : {"\n", "\r\n"}) {
          trickle_source source(c.input, step);
          line_reader in(&source, block);
          std::vector<table> tables;
          std::string echo = output_text(
              [&](output& out) {
                while (std::optional<table> t = read_table(in, out))
                  tables.push_back(std::move(*t));
              },
              line_end);
          std::string expected;
          for (char ch : c.echo) {
            if (ch == '\n')
              expected += line_end;
            else
              expected += ch;
          }
          ASSERT_EQ(escape(echo), escape(expected)) << "block " << block << ", step " << step;
          ASSERT_EQ(tables.size(), c.tables.size());
          for (std::size_t i = 0; i < c.tables.size(); ++i) {
            ASSERT_EQ(tables[i], from_plain(c.tables[i])) << "table " << i;
          }
        }
      }
    }
  }
}

TEST(ReadBlock, ReplacesTheTableAndHonoursTheFilter) {
  const std::string input = "R(a int)\n1\n2\n\nS(b int)\n3\n\n)x\n";
  line_reader in(input);
  std::vector<std::pair<std::string, bool>> seen;
  std::vector<table> tables;
  std::string echo = output_text([&](output& out) {
    table t = make_table("stale", {{"z", "z"}}, {{"z"}, {"z"}});
    bool kept = true;
    keep_filter keep = [](const table& header) { return header.name != "S"; };
    while (read_block(in, out, &t, keep, &kept)) {
      seen.emplace_back(t.name, kept);
      tables.push_back(t);
    }
  });
  EXPECT_EQ(echo, "\nR(a int)\n1\n2\n\nS(b int)\n3\n\n)x\n");
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, bool>>{{"R", true}, {"S", false}, {"", true}}));
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0], make_table("R", {{"a", "int"}}, {{"1"}, {"2"}}));
  // A table the filter refuses is echoed but its rows are not stored.
  EXPECT_EQ(tables[1], make_table("S", {{"b", "int"}}));
  EXPECT_EQ(tables[2], table());
}

// Splits text into lines by the line rules, written plainly.
std::vector<std::string> reference_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : bytes) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

struct lines_case {
  std::string input;
  std::vector<std::string> lines;
};

const std::vector<lines_case>& line_cases() {
  static const std::vector<lines_case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n\na", {"", "", "a"}},
      {"a\r\n", {"a"}},
      {"a\r", {"a\r"}},
      {"\r", {"\r"}},
      {"\r\n\r\n", {"", ""}},
      {"a\rb\n", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {"\r\r\n\r", {"\r", "\r"}},
      {"\n\r", {"", "\r"}},
      {"\x1a", {"\x1a"}},
      {"a\x1a\nb", {"a\x1a", "b"}},
      {std::string("a\0b\n\0", 5), {std::string("a\0b", 3), std::string(1, '\0')}},
  };
  return cases;
}

TEST(LineReader, InMemory) {
  for (const lines_case& c : line_cases()) {
    line_reader in(c.input);
    EXPECT_EQ(all_lines(in), c.lines) << "input '" << escape(c.input) << "'";
    EXPECT_FALSE(in.failed());
  }
}

TEST(LineReader, SourceReadInSmallPieces) {
  for (std::size_t step = 1; step <= 7; ++step) {
    for (std::size_t block = 1; block <= 7; ++block) {
      for (const lines_case& c : line_cases()) {
        trickle_source source(c.input, step);
        line_reader in(&source, block);
        EXPECT_EQ(all_lines(in), c.lines)
            << "input '" << escape(c.input) << "', step " << step << ", block " << block;
        EXPECT_FALSE(in.failed());
      }
    }
  }
}

TEST(LineReader, CarriageReturnAtEveryPieceBoundary) {
  // Every position of "\r\n" and of a lone "\r" relative to the read pieces.
  for (std::size_t step = 1; step <= 7; ++step) {
    for (std::size_t prefix = 0; prefix <= 40; ++prefix) {
      for (const std::string tail : {"\r\nb\n", "\rb\r\n", "\r\r\n", "\r"}) {
        std::string input = std::string(prefix, 'a') + tail + std::string(prefix % 5, 'c');
        trickle_source source(input, step);
        line_reader in(&source, 16);
        EXPECT_EQ(all_lines(in), reference_lines(input))
            << "input '" << escape(input) << "', step " << step;
      }
    }
  }
}

TEST(LineReader, RandomInputsAgreeWithPlainSplitting) {
  const std::string alphabet = "ab\r\n\r\n,'\x1a";
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    std::string input;
    std::size_t length = rng() % 200;
    for (std::size_t i = 0; i < length; ++i) {
      if (rng() % 50 == 0) {
        input += std::string(rng() % 3000, 'L');  // a line longer than the buffer
      } else {
        input += alphabet[rng() % alphabet.size()];
      }
    }
    std::size_t step = 1 + rng() % 9;
    std::size_t block = 1 + rng() % 64;
    trickle_source source(input, step);
    line_reader in(&source, block);
    EXPECT_EQ(all_lines(in), reference_lines(input))
        << "seed " << seed << ", step " << step << ", block " << block;
  }
}

// The blocks of an input read plainly, line by line from reference_lines:
// the echo ("\n" line ends) and the tables.
blocks_read plain_blocks(const std::string& input) {
  const std::vector<std::string> lines = reference_lines(input);
  blocks_read r;
  std::size_t i = 0;
  while (i < lines.size()) {
    r.echo += "\n";
    while (i < lines.size() && lines[i].empty()) r.echo += lines[i++] + "\n";
    if (i == lines.size()) break;
    const std::string& header = lines[i++];
    r.echo += header + "\n";
    table t;
    if (parse_header(header, &t)) {
      for (; i < lines.size(); ++i) {
        if (lines[i].empty()) {
          ++i;
          break;
        }
        r.echo += lines[i] + "\n";
        t.rows.begin_row();
        for_each_value(lines[i], [&t](std::string_view v) { t.rows.add_value(v); });
      }
    }
    r.tables.push_back(std::move(t));
  }
  return r;
}

// Rows are stored a run of lines at a time where the lines allow it and a
// line at a time otherwise: random mixes of plain lines and every kind of
// line that breaks a run (quotes, carriage returns, trailing commas, long
// values, empty lines, a last line without its line feed), read from
// pieces of any size, give the tables and echo of plain line-by-line
// reading.
TEST(ReadTable, RandomInputsAgreeWithPlainReading) {
  const std::vector<std::string> parts = {"1",
                                          "ab",
                                          "",
                                          "x y",
                                          "'q,r'",
                                          "'",
                                          "\r",
                                          "\x1a",
                                          std::string(127, 'v'),
                                          std::string(128, 'w')};
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    std::string input;
    const std::size_t lines = rng() % 120;
    for (std::size_t l = 0; l < lines; ++l) {
      const unsigned kind = rng() % 20;
      if (kind == 0) {
        input += "R(a int,b int)";
      } else if (kind == 1) {
        // an empty line: nothing before the line end
      } else {
        const std::size_t values = 1 + rng() % 4;
        for (std::size_t v = 0; v < values; ++v) {
          if (v > 0) input += ',';
          const unsigned pick = rng() % 40;
          input += pick < parts.size() ? parts[pick] : std::to_string(rng() % 1000);
        }
        if (rng() % 25 == 0) input += ',';
      }
      if (l + 1 < lines || rng() % 2 == 0) input += rng() % 30 == 0 ? "\r\n" : "\n";
    }
    const blocks_read expected = plain_blocks(input);
    const std::size_t step = 1 + rng() % 300;
    const std::size_t block = rng() % 2 == 0 ? 1 + rng() % 64 : 1 << 16;
    trickle_source source(input, step);
    line_reader in(&source, block);
    std::vector<table> tables;
    const std::string echo = output_text([&](output& out) {
      while (std::optional<table> t = read_table(in, out)) tables.push_back(std::move(*t));
    });
    SCOPED_TRACE("seed " + std::to_string(seed) + ", input '" + escape(input) + "'");
    ASSERT_EQ(escape(echo), escape(expected.echo));
    ASSERT_EQ(tables.size(), expected.tables.size());
    for (std::size_t i = 0; i < tables.size(); ++i) {
      ASSERT_EQ(tables[i], expected.tables[i]) << "table " << i;
    }
  }
}

// A table of 40 MB, read with its size known in advance (room for it
// reserved at once) and from a source of unknown size (its buffers move
// many times as they grow): lines of every kind are stored and echoed as
// plain reading has them.
TEST(ReadTable, LargeTableAgreesWithPlainReading) {
  std::mt19937 rng(7);
  std::string input = "(R,S)\n\nR(a int,b text)\n";
  const std::vector<std::string> odd = {"'q,r',1", "x\r", std::string(200, 'w') + ",2", "3,"};
  while (input.size() < 40u << 20) {
    const unsigned pick = rng() % 4096;
    input += pick < odd.size() ? odd[pick] : std::to_string(rng()) + ",v" + std::to_string(pick);
    input += '\n';
  }
  input += "\nS(b text)\nv1\n";
  const blocks_read expected = plain_blocks(input);
  ASSERT_EQ(expected.tables.size(), 3u);
  {
    const blocks_read r = read_all_blocks(input);
    ASSERT_TRUE(r.echo == expected.echo);
    ASSERT_EQ(r.tables, expected.tables);
  }
  trickle_source source(input, 1 << 20);
  line_reader in(&source);
  std::vector<table> tables;
  const std::string echo = output_text([&](output& out) {
    while (std::optional<table> t = read_table(in, out)) tables.push_back(std::move(*t));
  });
  ASSERT_TRUE(echo == expected.echo);
  ASSERT_EQ(tables, expected.tables);
}

// What the reader told of the rows of kept tables, gathered as the
// warnings gather it: of each kind, the first line and how many.
struct told_facts {
  struct first_of {
    std::uint64_t line = 0, count = 0;
    std::size_t values = 0;
    char byte = 0;
    bool operator==(const first_of&) const = default;
  };
  first_of narrow, wide, unclosed, after;
  bool operator==(const told_facts&) const = default;
};

class gathering_notes : public read_notes {
 public:
  void header(std::uint64_t, std::string_view, const table&, bool) override {}
  void header_departs(std::uint64_t, const header_issue&) override {}
  void row_width(std::uint64_t at, std::size_t values, std::size_t expected,
                 std::uint64_t count) override {
    told_facts::first_of& f = values < expected ? facts.narrow : facts.wide;
    if (f.count == 0 || at < f.line) {
      f.line = at;
      f.values = values;
    }
    f.count += count;
  }
  void unclosed_quote(std::uint64_t at, std::uint64_t count) override {
    if (facts.unclosed.count == 0) facts.unclosed.line = at;
    facts.unclosed.count += count;
  }
  void byte_after_quote(std::uint64_t at, char byte, std::uint64_t count) override {
    if (facts.after.count == 0) {
      facts.after.line = at;
      facts.after.byte = byte;
    }
    facts.after.count += count;
  }
  told_facts facts;
};

// The facts of the row lines of the kept tables of an input, line by line.
told_facts plain_facts(const std::string& input, const keep_filter& keep) {
  const std::vector<std::string> lines = reference_lines(input);
  gathering_notes notes;
  std::size_t i = 2;  // after the query line and line 2
  while (i < lines.size()) {
    while (i < lines.size() && lines[i].empty()) ++i;
    if (i == lines.size()) break;
    table t;
    const bool rows = parse_header(lines[i++], &t);
    const bool kept = keep(t);
    for (; rows && i < lines.size() && !lines[i].empty(); ++i) {
      if (!kept) continue;
      row_list one;
      row_facts line;
      const std::size_t values = split_row(lines[i], &one, &line);
      const std::uint64_t at = i + 1;
      if (values != t.descs.size()) notes.row_width(at, values, t.descs.size(), 1);
      if (line.unclosed > 0) notes.unclosed_quote(at, line.unclosed);
      if (line.after_quote > 0) notes.byte_after_quote(at, line.after_quote_byte, line.after_quote);
    }
    if (i < lines.size()) ++i;  // the empty line that ends the block
  }
  return notes.facts;
}

// Large blocks, whose lines are split by the pool's workers window by
// window, read as plain line-by-line reading reads them, on pools of any
// size and from sources of any kind: every kind of line (quotes, unclosed
// quotes and bytes after them, carriage returns inside and before the line
// feed, trailing commas, long values, rows of other widths), a line longer
// than a window, blocks that end inside a window with a table not kept
// and a kept one after them, and a last line without its line feed; the
// echo, the tables and what is told of the rows.
TEST(ReadTable, LargeBlocksAgreeWithPlainReadingOnAnyPool) {
  std::mt19937 rng(11);
  const std::vector<std::string> odd = {
      "'q,r',1", "'open,2", "'a'x,3",  "x\r", "a\rb,4", "5,", std::string(200, 'w') + ",6",
      "7",       "8,9,10",  "'x',''\r"};
  auto rows = [&](std::size_t bytes, std::string* to) {
    const std::size_t end = to->size() + bytes;
    while (to->size() < end) {
      const unsigned pick = rng() % 3000;
      *to += pick < odd.size() ? odd[pick]
                               : std::to_string(rng() % 100000) + ",v" + std::to_string(pick);
      *to += pick % 997 == 1 ? "\r\n" : "\n";
    }
  };
  std::string input = "(R,S)\n\nR(a int,b text)\n";
  rows(std::size_t{7} << 20, &input);
  input += std::string(std::size_t{5} << 20, 'L') + ",long\n";  // longer than a window
  rows(std::size_t{6} << 20, &input);
  input += "\nQ(a int)\n1\n2\n\nS(b text,c int)\n";
  rows(std::size_t{9} << 20, &input);
  input += "last,1";
  const keep_filter keep = [](const table& header) { return header.name != "Q"; };

  // Plain reading: every table, and the rows of those not kept dropped; of
  // an input that fails to read, the whole lines before the failure (the
  // line it cuts short is no line of the input).
  struct reading {
    blocks_read blocks;
    told_facts facts;
    std::size_t lines = 0;
  };
  auto plain = [&](const std::string& bytes) {
    reading r{plain_blocks(bytes.substr(bytes.find("R("))), plain_facts(bytes, keep),
              reference_lines(bytes).size()};
    for (table& t : r.blocks.tables) {
      if (!keep(t)) t.rows.clear();
    }
    return r;
  };
  const std::size_t fail_after = std::size_t{15} << 20;
  const reading whole = plain(input),
                cut = plain(input.substr(0, input.rfind('\n', fail_after - 1) + 1));
  ASSERT_EQ(whole.blocks.tables.size(), 3u);
  ASSERT_GT(whole.facts.unclosed.count, 0u);
  ASSERT_GT(whole.facts.after.count, 0u);
  ASSERT_GT(whole.facts.narrow.count, 0u);
  ASSERT_GT(whole.facts.wide.count, 0u);

  for (const unsigned threads : {1u, 3u, 4u, 8u}) {
    for (const std::string from : {"memory", "pieces", "a source that fails"}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, from " + from);
      const bool fails = from == "a source that fails";
      trickle_source source(input, (std::size_t{1} << 20) + 7,
                            fails ? fail_after : std::string::npos, EIO);
      line_reader in = from == "memory" ? line_reader(input) : line_reader(&source);
      gathering_notes notes;
      std::vector<table> tables;
      const std::string echo = output_text([&](output& out) {
        std::string_view line;
        in.next(&line);
        in.next(&line);
        notes.line = 2;
        table t;
        bool kept = false;
        while (read_block(in, out, &t, keep, &kept, &notes, &test_pool(threads))) {
          tables.push_back(std::move(t));
          t = table();
        }
      });
      const reading& want = fails ? cut : whole;
      EXPECT_EQ(in.failed(), fails);
      ASSERT_TRUE(echo == want.blocks.echo) << first_difference(echo, want.blocks.echo);
      ASSERT_EQ(tables.size(), want.blocks.tables.size());
      for (std::size_t i = 0; i < tables.size(); ++i) {
        ASSERT_TRUE(tables[i] == want.blocks.tables[i]) << "table " << i;
      }
      EXPECT_TRUE(notes.facts == want.facts);
      EXPECT_EQ(notes.line, want.lines);
    }
  }
}

// Bytes taken out of the reader, from what it holds and from its source,
// and some of them given back, are read again as if never taken: the
// lines after them are those of the input, however it arrives.
TEST(LineReader, TakenBytesGivenBackAreReadAgain) {
  const std::string input = "one\ntwo\r\nthree\nfour\nfive";
  for (std::size_t step : {1, 3, 64}) {
    for (std::size_t first : {0, 2}) {
      // The bytes of the lines read first.
      std::size_t before = 0;
      for (std::size_t i = 0; i < first; ++i) before = input.find('\n', before) + 1;
      for (std::size_t taken : {1, 9, 20, 40}) {
        for (std::size_t back : {0, 1, 6}) {
          for (const bool from_memory : {true, false}) {
            SCOPED_TRACE("step " + std::to_string(step) + ", " + std::to_string(first) +
                         " lines first, " + std::to_string(taken) + " taken, " +
                         std::to_string(back) + " given back" + (from_memory ? ", memory" : ""));
            trickle_source source(input, step);
            line_reader in = from_memory ? line_reader(input) : line_reader(&source, 16);
            std::string_view line;
            for (std::size_t i = 0; i < first; ++i) ASSERT_TRUE(in.next(&line));
            std::string dst(taken, '?');
            const std::size_t got = in.take(dst.data(), taken);
            ASSERT_EQ(got, std::min(taken, input.size() - before));
            ASSERT_EQ(dst.substr(0, got), input.substr(before, got));
            const std::size_t given = std::min(back, got);
            in.put_back(std::string_view(dst).substr(got - given, given));
            std::vector<std::string> rest;
            while (in.next(&line)) rest.emplace_back(line);
            EXPECT_EQ(rest, reference_lines(input.substr(before + got - given)));
            EXPECT_FALSE(in.failed());
          }
        }
      }
    }
  }
}

TEST(LineReader, VeryLongLineIsReturnedWhole) {
  std::string long_line(3'000'000, 'x');
  long_line[1'234'567] = '\r';
  const std::string input = "first\r\n" + long_line + "\r\nlast";
  trickle_source source(input, 4096);
  line_reader in(&source, 16);
  std::vector<std::string> lines = all_lines(in);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_TRUE(lines[1] == long_line) << "the long line differs";
  EXPECT_EQ(lines[2], "last");
}

TEST(LineReader, ReadFailureEndsTheInputAndIsReported) {
  trickle_source source("one\ntwo\nthree\n", 3, 8, EIO);
  line_reader in(&source, 16);
  std::string_view line;
  ASSERT_TRUE(in.next(&line));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(in.next(&line));
  EXPECT_EQ(line, "two");
  while (in.next(&line)) {
  }
  EXPECT_TRUE(in.failed());
  EXPECT_EQ(in.error(), EIO);
  EXPECT_FALSE(in.next(&line)) << "reading ends for good";
}

TEST(LineReader, NoSourceGivesNoLines) {
  line_reader in(static_cast<byte_source*>(nullptr));
  EXPECT_TRUE(all_lines(in).empty());
  EXPECT_FALSE(in.failed());
}

}  // namespace
}  // namespace natjoin::testing
