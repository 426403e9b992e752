#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "driver/passes.h"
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
       "(R)\n\nR(a int,b int)\n1\n1,2,3\n\n", "(R)\n\nR(a int,b int)\n1\n1,2,3\n\nR(a int,b int)\n1\n1,2,3\n"},
      {"one table is written in canonical form",
       "(R)\n\nR(a int, b x) tail\n'a'x,b\n 1 ,2\n",
       "(R)\n\nR(a int, b x) tail\n'a'x,b\n 1 ,2\n\nR(a int,b x)\n'a',,b\n 1 ,2\n"},
      {"three tables joined in sorted order",
       "(BC,AB,CD)\n\nBC(b int,c int)\n2,3\n2,4\n\nAB(a int,b int)\n1,2\n5,2\n\nCD(c int,d int)\n3,x\n4,y\n4,z\n",
       "(BC,AB,CD)\n\nBC(b int,c int)\n2,3\n2,4\n\nAB(a int,b int)\n1,2\n5,2\n\nCD(c int,d int)\n3,x\n4,y\n4,z\n"
       "\nresult(a int,b int,c int,d int)\n1,2,3,x\n1,2,4,y\n1,2,4,z\n5,2,3,x\n5,2,4,y\n5,2,4,z\n"},
      {"two blocks with the same name are both selected",
       "(R)\n\nR(a int)\n1\n2\n\nR(a int)\n2\n3\n2\n",
       "(R)\n\nR(a int)\n1\n2\n\nR(a int)\n2\n3\n2\n\nresult(a int)\n2\n2\n"},
      {"B1, B2, A are joined as A, B2, B1",
       "(A,B)\n\nB(b int)\n1\n2\n\nB(b int)\n2\n1\n\nA(a int)\nx\n",
       "(A,B)\n\nB(b int)\n1\n2\n\nB(b int)\n2\n1\n\nA(a int)\nx\n\nresult(a int,b int)\nx,2\nx,1\n"},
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
      {"a type conflict", "(R,S)\n\nR(b int)\n1\n\nS(b char)\n1\n",
       "(R,S)\n\nR(b int)\n1\n\nS(b char)\n1\n", run_status::type_conflict, {"b", "int"}, {"b", "char"}},
      {"the join order decides which side is left", "(S,R)\n\nS(b char)\n\nR(a int,b int)\n",
       "(S,R)\n\nS(b char)\n\nR(a int,b int)\n", run_status::type_conflict, {"b", "int"}, {"b", "char"}},
      {"a conflict in the second join after a first join with rows",
       "(A,AB,B)\n\nA(a int)\n1\n\nAB(a int,b int)\n1,2\n\nB(b char)\n2\n",
       "(A,AB,B)\n\nA(a int)\n1\n\nAB(a int,b int)\n1,2\n\nB(b char)\n2\n", run_status::type_conflict,
       {"b", "int"}, {"b", "char"}},
      {"a table not named takes no part in the conflict", "(R,S)\n\nR(b int)\n\nS(c x)\n\nQ(b char)\n",
       "(R,S)\n\nR(b int)\n\nS(c x)\n\nQ(b char)\n\nresult(b int,c x)\n"},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.label);
    run_outcome outcome;
    std::string output = run_in_memory(c.input, &outcome);
    EXPECT_EQ(escape(output), escape(c.output));
    EXPECT_EQ(outcome.status, c.status);
    if (c.status == run_status::type_conflict) {
      EXPECT_EQ(outcome.conflict.left, c.left);
      EXPECT_EQ(outcome.conflict.right, c.right);
    }
  }
}

TEST(Passes, ConflictReport) {
  EXPECT_EQ(conflict_report({{"b", "int"}, {"b", "char"}}),
            "Hiba a bemeneti adatokban!\nb int eltero b char\n");
  EXPECT_EQ(conflict_report({{"id", ""}, {"id", "char(10)"}}),
            "Hiba a bemeneti adatokban!\nid  eltero id char(10)\n");
}

TEST(Passes, InputPassKeepsTheNamedTablesInInputOrder) {
  const std::string input = "(S,R)\n\nR(a int)\n1\n\nQ(q int)\n7\n\nS(b int)\n2\n3\n\nR(a int)\n4\n";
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
  EXPECT_EQ(sink.text, "(R)\n\nR(a int)\n1\n");
}

TEST(Passes, WriteFailureIsReported) {
  failing_sink sink(5, ENOSPC);
  run_outcome outcome;
  line_reader in{std::string_view(kExample)};
  output out(&sink);
  outcome = process(in, out);
  EXPECT_FALSE(out.finish());
  EXPECT_EQ(out.error(), ENOSPC);
  EXPECT_TRUE(outcome.status == run_status::ok || outcome.status == run_status::write_failed);
  EXPECT_EQ(sink.text, "");
}

}  // namespace
}  // namespace natjoin::testing
