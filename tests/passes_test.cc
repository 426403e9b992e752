/*
 * Checks the whole run from input text to output text: the echo of the input, the choice of the
 * tables named in the query line, and the result or conflict that follows. Fixed cases give
 * complete outputs, and smaller tests look at the input pass, the conflict message and failing
 * reads and writes by themselves. The last test builds random inputs and works out the expected
 * output alongside, using sort_tables for the order and the reference join for the rows.
 */
#include "driver/passes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "relational/order.h"
#include "test_util.h"

namespace natjoin::testing {
namespace {

struct run_case {
  std::string label;
  std::string input;
  std::string output;
  run_status status = run_status::ok;
  rec_desc left = {}, right = {};  // the conflicting pair
};

// Q is echoed but not named in the query, so it stays out of the result. The row 5,w finds no
// partner in R, and the comma inside 'x,y' does not split the value.
const char kExample[] =
    "(R,S)\n"
    "\n"
    "R(a int,b int)\n"
    "1,2\n"
    "3,4\n"
    "\n"
    "S(b int, c char(10))\n"
    "2,'x,y'\n"
    "4,z\n"
    "5,w\n"
    "\n"
    "Q(q int)\n"
    "7\n";

TEST(Passes, WholeInputsGiveWholeOutputs) {
  // Two conflict cases fix less obvious rules. R(a,b) sorts before S(b), so R's column is the left
  // one although S comes first in both query and input. With A, AB and B the first join has a row,
  // yet the output still ends with the echo, so a conflict in a later step must be known before a
  // result header or row is written.
  const std::vector<run_case> cases = {
      {"the worked example", kExample,
       std::string(kExample) + "\nresult(a int,b int,c char(10))\n1,2,'x,y'\n3,4,z\n"},
      {"empty input", "", "\n\n()\n"},
      {"only a query line", "(R)", "(R)\n\n()\n"},
      {"query line and empty second line", "(R)\n\n", "(R)\n\n()\n"},
      {"a non-empty second line is dropped", "(R)\nline two\nR(a int)\n1\n",
       "(R)\n\nR(a int)\n1\n\nR(a int)\n1\n"},
      {"no table named", "(X)\n\nR(a int)\n1\n", "(X)\n\nR(a int)\n1\n\n()\n"},
      {"one table: rows wider and narrower than its descriptors, unchanged",
       "(R)\n\nR(a int,b int)\n1\n1,2,3\n\n",
       "(R)\n\nR(a int,b int)\n1\n1,2,3\n\nR(a int,b int)\n1\n1,2,3\n"},
      {"one table is written in canonical form", "(R)\n\nR(a int, b x) tail\n'a'x,b\n 1 ,2\n",
       "(R)\n\nR(a int, b x) tail\n'a'x,b\n 1 ,2\n\nR(a int,b x)\n'a',,b\n 1 ,2\n"},
      {"three tables joined in sorted order",
       "(BC,AB,CD)\n\nBC(b int,c int)\n2,3\n2,4\n\nAB(a int,b int)\n1,2\n5,2\n\nCD(c int,d "
       "int)\n3,x\n4,y\n4,z\n",
       "(BC,AB,CD)\n\nBC(b int,c int)\n2,3\n2,4\n\nAB(a int,b int)\n1,2\n5,2\n\nCD(c int,d "
       "int)\n3,x\n4,y\n4,z\n"
       "\nresult(a int,b int,c int,d int)\n1,2,3,x\n1,2,4,y\n1,2,4,z\n5,2,3,x\n5,2,4,y\n5,2,4,z\n"},
      {"two blocks with the same name are both selected",
       "(R)\n\nR(a int)\n1\n2\n\nR(a int)\n2\n3\n2\n",
       "(R)\n\nR(a int)\n1\n2\n\nR(a int)\n2\n3\n2\n\nresult(a int)\n2\n2\n"},
      {"B1, B2, A are joined as A, B2, B1",
       "(A,B)\n\nB(b int)\n1\n2\n\nB(b int)\n2\n1\n\nA(a int)\nx\n",
       "(A,B)\n\nB(b int)\n1\n2\n\nB(b int)\n2\n1\n\nA(a int)\nx\n\nresult(a int,b "
       "int)\nx,2\nx,1\n"},
      {"a selected table without rows", "(R,S)\n\nR(a int)\n\nS(a int)\n1\n",
       "(R,S)\n\nR(a int)\n\nS(a int)\n1\n\nresult(a int)\n"},
      {"a short row reads as empty values in the join",
       "(R,S)\n\nR(a int,b int)\n1\n\nS(b int,c int)\n,5\n",
       "(R,S)\n\nR(a int,b int)\n1\n\nS(b int,c int)\n,5\n\nresult(a int,b int,c int)\n1,,5\n"},
      {"a space after the comma selects only the first", "(R, S)\n\nR(a int)\n1\n\nS(b int)\n2\n",
       "(R, S)\n\nR(a int)\n1\n\nS(b int)\n2\n\nR(a int)\n1\n"},
      {"a name inside a longer one is not selected", "(RS,T)\n\nR(a int)\n1\n\nT(b int)\n2\n",
       "(RS,T)\n\nR(a int)\n1\n\nT(b int)\n2\n\nT(b int)\n2\n"},
      {"the empty name", "(,X)\n\n(a int)\n1\n", "(,X)\n\n(a int)\n1\n\n(a int)\n1\n"},
      {"two empty lines between blocks are echoed", "(R)\n\nR(a int)\n1\n\n\nS(b int)\n2\n",
       "(R)\n\nR(a int)\n1\n\n\nS(b int)\n2\n\nR(a int)\n1\n"},
      {"CRLF line ends become LF", "(R)\r\n\r\nR(a int)\r\n1\r\n",
       "(R)\n\nR(a int)\n1\n\nR(a int)\n1\n"},
      {"a header ')x' reads no rows", "(X)\n\n)x\n1,2\n", "(X)\n\n)x\n\n1,2\n\n()\n"},
      // Type conflicts: the output holds the echo and nothing more.
      {"a type conflict",
       "(R,S)\n\nR(b int)\n1\n\nS(b char)\n1\n",
       "(R,S)\n\nR(b int)\n1\n\nS(b char)\n1\n",
       run_status::type_conflict,
       {"b", "int"},
       {"b", "char"}},
      {"the join order decides which side is left",
       "(S,R)\n\nS(b char)\n\nR(a int,b int)\n",
       "(S,R)\n\nS(b char)\n\nR(a int,b int)\n",
       run_status::type_conflict,
       {"b", "int"},
       {"b", "char"}},
      {"a conflict in the second join after a first join with rows",
       "(A,AB,B)\n\nA(a int)\n1\n\nAB(a int,b int)\n1,2\n\nB(b char)\n2\n",
       "(A,AB,B)\n\nA(a int)\n1\n\nAB(a int,b int)\n1,2\n\nB(b char)\n2\n",
       run_status::type_conflict,
       {"b", "int"},
       {"b", "char"}},
      {"tables that share nothing, then one without rows: the header and no row",
       "(A,B,C,D)\n\nA(a int)\n1\n2\n\nB(b int)\n3\n\nC(c int)\n\nD(d int)\n4\n",
       "(A,B,C,D)\n\nA(a int)\n1\n2\n\nB(b int)\n3\n\nC(c int)\n\nD(d int)\n4\n\nresult(a "
       "int,b int,c int,d int)\n"},
      {"a table without rows, then a step's type conflict: still found",
       "(A,B,D,E)\n\nA(a int)\n1\n\nB(b int)\n2\n\nD(d int)\n\nE(d char)\n5\n",
       "(A,B,D,E)\n\nA(a int)\n1\n\nB(b int)\n2\n\nD(d int)\n\nE(d char)\n5\n",
       run_status::type_conflict,
       {"d", "int"},
       {"d", "char"}},
      {"a table not named takes no part in the conflict",
       "(R,S)\n\nR(b int)\n\nS(c x)\n\nQ(b char)\n",
       "(R,S)\n\nR(b int)\n\nS(c x)\n\nQ(b char)\n\nresult(b int,c x)\n"},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.label);
    run_outcome outcome;
    std::string output = run_in_memory(c.input, &outcome);
    EXPECT_EQ(escape(output), escape(c.output));
    EXPECT_EQ(outcome.status, c.status);
    // Elsewhere the expected pair is left empty and the outcome's pair is not looked at.
    if (c.status == run_status::type_conflict) {
      EXPECT_EQ(outcome.conflict.left, c.left);
      EXPECT_EQ(outcome.conflict.right, c.right);
    }
  }
}

TEST(Passes, ConflictReport) {
  EXPECT_EQ(conflict_report({{"b", "int"}, {"b", "char"}}),
            "Hiba a bemeneti adatokban!\nb int eltero b char\n");
  // An empty type keeps the space before it, hence the two spaces after the first id.
  EXPECT_EQ(conflict_report({{"id", ""}, {"id", "char(10)"}}),
            "Hiba a bemeneti adatokban!\nid  eltero id char(10)\n");
}

TEST(Passes, InputPassKeepsTheNamedTablesInInputOrder) {
  // The query says S,R but the tables must come back as R, S, R: input order, with both blocks
  // named R kept apart. Q is missing from the selection but not from the echo. The second line is
  // already empty, so the echo can equal the input exactly.
  const std::string input =
      "(S,R)\n\nR(a int)\n1\n\nQ(q int)\n7\n\nS(b int)\n2\n3\n\nR(a int)\n4\n";
  std::vector<table> selected;
  std::string echo = output_text([&](output& out) {
    line_reader in(input);
    selected = input_pass(in, out);
  });
  EXPECT_EQ(echo, input);
  ASSERT_EQ(selected.size(), 3u);
  EXPECT_EQ(selected[0], make_table("R", {{"a", "int"}}, {{"1"}}));
  EXPECT_EQ(selected[1], make_table("S", {{"b", "int"}}, {{"2"}, {"3"}}));
  EXPECT_EQ(selected[2], make_table("R", {{"a", "int"}}, {{"4"}}));
}

TEST(Passes, ReadFailureStopsBeforeTheJoinPass) {
  const std::string input = "(R)\n\nR(a int)\n1\n2\n";
  // The limit of 16 is 4 bytes for the query line, 1 for the empty line, 9 for the header and 2
  // for the first row, so the cut falls on a line end.
  trickle_source source(input, 3, 16, EIO);  // fails after "(R)\n\nR(a int)\n1\n"
  string_sink sink;
  run_outcome outcome;
  {
    line_reader in(&source, 16);
    output out(&sink);
    outcome = process(in, out);
    out.finish();
    EXPECT_EQ(in.error(), EIO);
  }
  EXPECT_EQ(outcome.status, run_status::read_failed);
  // A join pass would have added an empty line, the header and the row again; the output stops at
  // the echo of what was read.
  EXPECT_EQ(sink.text, "(R)\n\nR(a int)\n1\n");
}

TEST(Passes, WriteFailureIsReported) {
  failing_sink sink(5, ENOSPC);
  run_outcome outcome;
  // The braces matter: with parentheses this would declare a function taking a string_view
  // parameter named kExample.
  line_reader in{std::string_view(kExample)};
  output out(&sink);
  outcome = process(in, out);
  EXPECT_FALSE(out.finish());
  EXPECT_EQ(out.error(), ENOSPC);
  // Both statuses are accepted, since process may return before the sink's error has surfaced. The
  // caller must therefore rely on finish, which has to return false here.
  EXPECT_TRUE(outcome.status == run_status::ok || outcome.status == run_status::write_failed);
  EXPECT_EQ(sink.text, "");
}

// The values of a row line without quoted commas: split at every ',', a
// trailing ',' adding no value.
plain_row split_plainly(const std::string& line) {
  plain_row values;
  std::string value;
  for (char c : line) {
    if (c == ',') {
      values.push_back(value);
      value.clear();
    } else {
      value += c;
    }
  }
  // Without a final comma the last value is still pending. So "1," gives one value, ",1" gives an
  // empty one and 1, "," gives one empty value and the empty line none.
  if (!line.empty() && line.back() != ',') values.push_back(value);
  return values;
}

// Not an exact inverse of split_plainly: the values 1 and empty become "1,", which splits back to
// 1 alone.
std::string row_line(const plain_row& row) {
  std::string line;
  for (std::size_t i = 0; i < row.size(); ++i) line += (i > 0 ? "," : "") + row[i];
  return line;
}

TEST(Passes, RandomInputsAgreeWithTheReferenceJoin) {
  const std::vector<std::string> table_names = {"R", "S", "T", "U"};
  const std::vector<std::string> attr_names = {"a", "b", "c", "d"};
  // No value holds a comma, which split_plainly depends on. '0' with its quotes and 0 without are
  // separate entries.
  const std::vector<std::string> values = {"", "0", "1", "'0'", " "};
  int conflicts = 0, joins = 0;
  for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
    std::mt19937 rng(seed);
    // A plain modulo on mt19937 gives the same numbers with every standard library, so a failing
    // seed can be replayed. n must not be zero.
    auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::set<std::string> named;
    std::string query = "(";
    for (const std::string& name : table_names) {
      if (pick(3) == 0) continue;
      if (!named.empty()) query += ",";
      query += name;
      named.insert(name);
    }
    // X is never the name of a block, so naming it must change nothing.
    query += pick(4) == 0 ? ",X)" : ")";
    std::string input = query + "\n\n";
    std::vector<table> selected;
    std::size_t blocks = pick(5);
    for (std::size_t b = 0; b < blocks; ++b) {
      plain_table t;
      t.name = table_names[pick(table_names.size())];
      for (const std::string& a : attr_names) {
        // Attributes keep the order a to d, and about one in twelve is char, which is what makes
        // shared names conflict now and then.
        if (pick(2) == 0) t.descs.push_back({a, pick(12) == 0 ? "char" : "int"});
      }
      input += (b > 0 ? "\n" : "") + header_text(t.name, t.descs) + "\n";
      std::size_t rows = pick(5);
      for (std::size_t r = 0; r < rows; ++r) {
        plain_row row;
        // One row in six gets a width from 0 to one more than the descriptor count, to cover short
        // and overlong rows.
        std::size_t width = pick(6) == 0 ? pick(t.descs.size() + 2) : t.descs.size();
        for (std::size_t k = 0; k < width; ++k) row.push_back(values[pick(values.size())]);
        std::string line = row_line(row);
        // An empty line would end the block, so a row without text is written as a lone comma,
        // which reads as one empty value.
        if (line.empty()) line = ",";
        input += line + "\n";
        // The expected row is split from the written line and not copied from row, because
        // trailing empty values can be lost in the writing.
        t.rows.push_back(split_plainly(line));
      }
      if (named.count(t.name) > 0) selected.push_back(from_plain(t));
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ", input:\n" + input);

    // Line 2 is not echoed; the first block's empty line stands in its place.
    std::string expected = blocks == 0 ? query + "\n" : input;
    run_status status = run_status::ok;
    // Declared outside the branches because the conflicting pair is compared after the run.
    reference_result joined;
    // Done before the join because the order decides the column order, the row order and which
    // side of a conflict is left.
    sort_tables(selected);
    if (selected.empty()) {
      expected += "\n()\n";
    } else if (selected.size() == 1) {
      expected += "\n";
      plain_table only = to_plain(selected[0]);
      expected += header_text(only.name, only.descs) + "\n";
      // Rows keep their own widths but are written anew: "1," in the echo comes out here as 1.
      for (const plain_row& r : only.rows) expected += row_line(r) + "\n";
    } else {
      ++joins;
      std::vector<plain_table> list;
      for (const table& t : selected) list.push_back(to_plain(t));
      joined = reference_join_all(list);
      if (joined.conflict) {
        ++conflicts;
        status = run_status::type_conflict;
      } else {
        expected += "\n" + header_text("result", joined.result.descs) + "\n";
        for (const plain_row& r : joined.result.rows) expected += row_line(r) + "\n";
      }
    }
    run_outcome outcome;
    ASSERT_EQ(run_in_memory(input, &outcome), expected);
    ASSERT_EQ(outcome.status, status);
    if (status == run_status::type_conflict) {
      ASSERT_EQ(outcome.conflict.left, joined.left);
      ASSERT_EQ(outcome.conflict.right, joined.right);
    }
  }
  // Guards the generator: if a change made joins or conflicts rare, the comparisons above would
  // still pass while testing little.
  EXPECT_GT(joins, 300);
  EXPECT_GT(conflicts, 50);
}

}  // namespace
}  // namespace natjoin::testing
