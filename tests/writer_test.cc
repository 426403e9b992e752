/*
 * Checks the bytes that write_table and output produce, down to each separator and line end. The
 * table tests build a table in memory, write it through an output over a string sink and compare
 * the text with one spelled out or built alongside. The last test puts its own sink under the
 * output instead, so that it sees where one write stops and the next begins, which the joined text
 * would hide.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "text/writer.h"

namespace natjoin::testing {
namespace {

struct write_case {
  std::string label;
  plain_table t;
  std::string text;
};

TEST(WriteTable, WritesHeaderAndRowsInCanonicalForm) {
  const std::vector<write_case> cases = {
      {"a join result",
       {"result", {{"a", "int"}, {"b", "int"}, {"c", "char(10)"}}, {{"1", "2", "'x,y'"}, {"3", "4", "z"}}},
       "result(a int,b int,c char(10))\n1,2,'x,y'\n3,4,z\n"},
      {"the empty table", {}, "()\n"},
      {"no descriptors, rows with no values", {"R", {}, {{}, {}}}, "R()\n\n\n"},
      {"an empty type is written as the name and one space",
       {"W", {{"a", ""}, {"b", "x"}}, {}}, "W(a ,b x)\n"},
      {"an empty name and descriptor", {"", {{"", ""}}, {}}, "( )\n"},
      {"names are written as stored", {"V ", {{",b", "int"}}, {}}, "V (,b int)\n"},
      {"a row with no values is an empty line", {"R", {{"a", "int"}}, {{"1"}, {}, {"2"}}},
       "R(a int)\n1\n\n2\n"},
      {"empty values", {"R", {{"a", "t"}, {"b", "t"}}, {{"", ""}, {""}, {"a", ""}, {"", "b"}}},
       "R(a t,b t)\n,\n\na,\n,b\n"},
      {"values keep their quotes and inner commas", {"R", {{"a", "t"}}, {{"'x,y'"}, {"'x"}}},
       "R(a t)\n'x,y'\n'x\n"},
      {"every value a row holds, whatever the descriptor count",
       {"R", {{"a", "int"}}, {{"1"}, {"1", "2", "3"}}}, "R(a int)\n1\n1,2,3\n"},
      {"bytes as stored", {"R", {{"a", "t"}}, {{std::string("\0\r\x1a\xff", 4)}}},
       std::string("R(a t)\n\0\r\x1a\xff\n", 12)},
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.label);
    // The table is copied before the write, so the later comparison shows that writing left it
    // unchanged.
    const table t = from_plain(c.t);
    const table before = t;
    std::string text = output_text([&](output& out) { write_table(t, out); });
    EXPECT_EQ(escape(text), escape(c.text));
    EXPECT_EQ(t, before);
    // Cutting the expected text after its first '\n' leaves the header line, which works because
    // no case has a line end inside a name or type.
    EXPECT_EQ(header_line(t) + "\n", c.text.substr(0, c.text.find('\n') + 1));
  }
}

// The row without values must still give a bare "\r\n".
TEST(WriteTable, WindowsLineEnds) {
  const table t = make_table("R", {{"a", "int"}}, {{"1"}, {}});
  EXPECT_EQ(output_text([&](output& out) { write_table(t, out); }, "\r\n"), "R(a int)\r\n1\r\n\r\n");
}

TEST(WriteTable, LongValuesAndManyRows) {
  // Rows larger than the output's chunks, and more rows than fit in one.
  table t = make_table("R", {{"a", "t"}, {"b", "t"}});
  std::string expected = "R(a t,b t)\n";
  const std::string big(3 * output::kChunkSize + 17, 'v');
  t.rows.push_back({big, "x"});
  expected += big + ",x\n";
  // The second value's length cycles from 0 to 299, so row ends fall at shifting places within the
  // chunks.
  for (int i = 0; i < 30000; ++i) {
    std::string v = std::to_string(i);
    t.rows.push_back({v, std::string(i % 300, 'p')});
    expected += v + "," + std::string(i % 300, 'p') + "\n";
  }
  t.rows.push_back({"", big});
  expected += "," + big + "\n";
  std::string text = output_text([&](output& out) { write_table(t, out); });
  // The texts run to megabytes: sizes are compared first, and EXPECT_TRUE keeps a mismatch from
  // printing both.
  ASSERT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text == expected) << "the written text differs";
}

// What a reader watching the file can see between two writes: every write
// the sink gets is whole lines, those handed over in full chunks and those
// written at the interval alike.
TEST(Output, EveryWriteEndsAtALineEnd) {
  struct recording_sink : byte_sink {
    bool write(const char* data, std::size_t n) override {
      writes.emplace_back(data, n);
      return true;
    }
    std::vector<std::string> writes;
  };
  recording_sink sink;
  std::string want;
  {
    output out(&sink, "\n", std::chrono::milliseconds(1));
    for (int i = 0; i < 200000; ++i) {
      std::string line = "row " + std::to_string(i) + std::string(i % 97, 'x');
      out.write_line(line);
      want += line + "\n";
      // Pauses, so that the writer writes at its interval too.
      if (i % 20000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out.finish();
  }
  std::string got;
  for (const std::string& w : sink.writes) {
    // Testing for empty first keeps back() from being called on an empty string, and makes an
    // empty write fail too.
    EXPECT_TRUE(!w.empty() && w.back() == '\n') << "a write ends inside a line";
    got += w;
  }
  // One single write of everything would pass the loop above, so this makes sure the output really
  // was split.
  EXPECT_GT(sink.writes.size(), 10u);
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace natjoin::testing
