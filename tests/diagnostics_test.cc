// Warnings, --explain and the progress line, end to end: the real binary on
// files in a fresh directory. Whatever is printed on standard error, the
// output file and the exit status are those of a quiet run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace natjoin::testing {
namespace {

// Runs the natjoin binary on small and large inputs in a directory made anew for each test, and
// compares what reaches standard error, the exit status and the written output with exact expected
// text. The table-driven tests write an input, run it once loudly and once or twice with warnings
// off, and require the same output from each run. Expected texts hold the word INPUT where the
// run's path belongs, and the test puts the path in before comparing. The progress tests go
// through a helper that forks the binary with a pseudo-terminal or a pipe as its standard error
// and returns every byte that arrived there. They then look in that text for the line's carriage
// returns and for the blanks that clear it.
class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  void TearDown() override { remove_tree(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// One trap per case: the input, and the warnings it gives, each written
// without the "natjoin: warning: INPUT:" in front.
struct trap_case {
  // The last two arguments default to a run that succeeds and has no type conflict, so a case
  // gives them only when it expects an error. The type conflict case passes an empty warning list,
  // status 1 and the conflict's line.
  trap_case(std::string l, std::string in, std::vector<std::string> w, int s = 0,
            std::string c = {})
      : label(std::move(l)),
        input(std::move(in)),
        warnings(std::move(w)),
        status(s),
        conflict(std::move(c)) {}
  std::string label;
  std::string input;
  // The order counts: the test joins these into one text and compares it with the whole of
  // standard error, so a missing, extra or swapped warning fails. Each starts with the line number
  // it is reported at, because the path and a colon are put right before it.
  std::vector<std::string> warnings;
  // Expected of the loud run and the first quiet run alike: a warning alone leaves it at 0, a type
  // conflict makes it 1.
  int status;
  std::string conflict;  // the type conflict's line after the warnings, if any
};

std::vector<trap_case> trap_cases() {
  std::string many_narrow = "(R,S)\n\nR(a int,b int)\n";
  for (int i = 0; i < 1459; ++i) many_narrow += i == 3 ? "1,2\n" : "1\n";
  many_narrow += "\nS(b int)\n2\n";
  return {
      {"attributes not in ascending byte order",
       "(R,S)\n\nR(name text,Year int)\nx,2010\n\nS(Year int,t int)\n2010,5\n",
       {"3: the attributes of 'R' are not in ascending byte order: 'name' comes before 'Year'; "
        "the join assumes each table's names strictly ascending (capitals sort before small "
        "letters), and may miss shared names or match the wrong ones",
        "3: 'R' (1 row) shares no attribute name with 'S' (1 row): their Cartesian product "
        "makes 1 row"}},
      {"an attribute declared twice",
       "(R,S)\n\nR(a int,a int)\n1,1\n\nS(a int)\n1\n",
       {"3: attribute 'a' of 'R' is declared twice; the join assumes each table's names strictly "
        "ascending (capitals sort before small letters), and may miss shared names or match the "
        "wrong ones"}},
      {"a space after a comma on the query line",
       "(R, S)\n\nR(a int)\n1\n\nS(a int)\n1\n",
       {"1: the query line names ' S', which no table block has: did you mean 'S' (line 6)? "
        "Names on the query line are compared exactly, spaces and letter case included"}},
      {"a name in another letter case, and one nowhere",
       "(R,s,Q)\n\nR(a int)\n1\n\nS(a int)\n1\n",
       {"1: the query line names 's', which no table block has: did you mean 'S' (line 6)? "
        "Names on the query line are compared exactly, spaces and letter case included",
        "1: the query line names 'Q', which no table block has"}},
      {"a table named twice on the query line",
       "(R,S,R)\n\nR(a int)\n1\n\nS(a int)\n1\n",
       {"1: the query line names 'R' twice: a table takes part once however often it is named"}},
      {"two selected blocks of one name",
       "(R,S)\n\nR(a int)\n1\n\nR(a int)\n1\n\nS(a int)\n1\n",
       {"6: a second table block named 'R' (the first is at line 3): both take part in the "
        "join"}},
      {"a Cartesian product after a join",
       "(R,S,T)\n\nR(a int)\n1\n2\n\nS(a int,b int)\n1,x\n1,y\n\nT(c int)\n7\n8\n9\n",
       {"11: 'T' (3 rows) shares no attribute name with the join of 'R' and 'S' (2 rows): their "
        "Cartesian product makes 6 rows"}},
      {"names equal but for letter case",
       "(R,S)\n\nR(Year int,x int)\n1,2\n\nS(x int,year int)\n2,1\n",
       {"6: attribute 'Year' of 'R' and 'year' of 'S' differ only in letter case: they are not "
        "matched"}},
      {"keys written differently on the two sides",
       "(R,S)\n\nR(a int,t text)\n1,2010-01-01 00:00:00\n\nS(t text,z int)\n2010-01-01 00:00,5\n",
       {"6: 'S' matched no row of 'R' on 't', though both have rows: the first row of 'R' has "
        "'2010-01-01 00:00:00', the first of 'S' has '2010-01-01 00:00'"}},
      {"a later step that matched none, on two attributes",
       "(R,S,T)\n\nR(a int)\n1\n\nS(a int,b int,c int)\n1,x,p\n\nT(b int,c int)\ny,p\n",
       {"9: 'T' matched no row of the join of 'R' and 'S' on 'b', 'c', though both have rows: "
        "the first row of the join of 'R' and 'S' has ('x', 'p'), the first of 'T' has ('y', "
        "'p')"}},
      {"rows with fewer and more values",
       "(R,S)\n\nR(a int,b int)\n1\n1,2,3\n4,5,6\n7\n8,9\n\nS(b int)\n2\n",
       {"4: row of 'R' has 1 value where its header has 2 attributes: the missing values read as "
        "empty (and 1 more row with fewer values)",
        "5: row of 'R' has 3 values where its header has 2 attributes: the values past the last "
        "attribute take no part (and 1 more row with more values)"}},
      {"rows of another width, counted over a long table",
       many_narrow,
       {"4: row of 'R' has 1 value where its header has 2 attributes: the missing values read as "
        "empty (and 1,457 more rows with fewer values)"}},
      {"a quote that never closes",
       "(R,S)\n\nR(a text,b int)\n'Kovacs, Anna,1\n'x,y',2\n\nS(b int)\n2\n",
       {"4: row of 'R' has 1 value where its header has 2 attributes: the missing values read as "
        "empty",
        "4: a quoted value in a row of 'R' never closes: it runs to the end of the line"}},
      {"a byte after a closing quote",
       "(R)\n\nR(a text,b int)\n'x'y,2\n",
       {"4: a closing quote in a row of 'R' is followed by 'y', not a comma: that byte is "
        "dropped"}},
      {"header lines outside the format",
       "(R,S)\n\nR(a,b int)\n1\n\nS(a int,c)\n1,2\n\n)x\n1\n\nT(a int\n",
       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one message in two pieces
       {"3: attribute name 'a,b' of 'R' holds a comma: a type word is missing before it, or a "
        "space stands before a comma",
        "3: 'R' (1 row) shares no attribute name with 'S' (1 row): their Cartesian product makes "
        "1 row",
        "6: attribute 'c' of 'S' has no type word: the attribute list ends there",
        "9: header line starts with ')': it is read as a table with no name and no rows, and the "
        "next line starts a new block",
        "10: header line has no '(' and no ')': it is read as a table named '1' with no "
        "attributes (a header must follow an empty line)"}},
      {"a header on line 2",
       "(R,S)\nR(a int)\n1\n\nS(a int)\n1\n",
       {"1: the query line names 'R', which no table block has",
        "2: line 2 reads as a table header, but line 2 is always dropped: the first table block "
        "starts on line 3 (an empty line 2 is what the format expects)",
        "3: header line has no '(' and no ')': it is read as a table named '1' with no "
        "attributes (a header must follow an empty line)"}},
      {"more of one kind than are shown",
       "(A,A,B,B,C,C,D,D)\n\nA(a int)\n\nB(a int)\n\nC(a int)\n\nD(a int)\n",
       {"1: the query line names 'A' twice: a table takes part once however often it is named",
        "1: the query line names 'B' twice: a table takes part once however often it is named",
        "1: the query line names 'C' twice: a table takes part once however often it is named "
        "(and 1 more like it)"}},
      {"three tables that share nothing, then one without rows: the counts multiply",
       "(A,B,C,D)\n\nA(a int)\n1\n2\n\nB(b int)\n1\n2\n3\n\nC(c int)\n1\n2\n\nD(d int)\n",
       {"7: 'B' (3 rows) shares no attribute name with 'A' (2 rows): their Cartesian product "
        "makes 6 rows",
        "12: 'C' (2 rows) shares no attribute name with the join of 'A' and 'B' (6 rows): their "
        "Cartesian product makes 12 rows",
        "16: 'D' (0 rows) shares no attribute name with the join of 'A', 'B' and 'C' (12 rows): "
        "their Cartesian product makes 0 rows"}},
      {"a product after a matched step, and a chain's left operand of 8 tables and of 9",
       "(A,B,C,D,E,F,G,H,I,J)\n\nA(a int)\n1\n2\n\nB(a int,b int)\n1,5\n1,6\n2,7\n\nC(c "
       "int)\n1\n\nD(d int)\n1\n\nE(e int)\n1\n\nF(f int)\n1\n2\n\nG(g int)\n1\n\nH(h "
       "int)\n1\n\nI(i int)\n1\n\nJ(j int)\n1\n",
       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): each message in pieces
       {"12: 'C' (1 row) shares no attribute name with the join of 'A' and 'B' (3 rows): their "
        "Cartesian product makes 3 rows",
        "15: 'D' (1 row) shares no attribute name with the join of 'A', 'B' and 'C' (3 rows): "
        "their Cartesian product makes 3 rows",
        "18: 'E' (1 row) shares no attribute name with the join of 'A', 'B', 'C' and 'D' (3 "
        "rows): their Cartesian product makes 3 rows",
        "21: 'F' (2 rows) shares no attribute name with the join of 'A', 'B', 'C', 'D' and 'E' (3 "
        "rows): their Cartesian product makes 6 rows",
        "25: 'G' (1 row) shares no attribute name with the join of 'A', 'B', 'C', 'D', 'E' and "
        "'F' (6 rows): their Cartesian product makes 6 rows",
        "28: 'H' (1 row) shares no attribute name with the join of 'A', 'B', 'C', 'D', 'E', 'F' "
        "and 'G' (6 rows): their Cartesian product makes 6 rows",
        "31: 'I' (1 row) shares no attribute name with the join of 'A', 'B', 'C', 'D', 'E', 'F', "
        "'G' and 'H' (6 rows): their Cartesian product makes 6 rows",
        "34: 'J' (1 row) shares no attribute name with the join of the 9 tables 'A', 'B', 'C', "
        "'D', 'E', 'F', 'G', ... and 'I' (6 rows): their Cartesian product makes 6 rows"}},
      {"a type conflict, with CR LF line ends",
       "(R,S)\r\n\r\nR(a int,b int)\r\n1,2\r\n\r\nS(b char,c x)\r\n2,y\r\n",
       {},
       1,
       "natjoin: type conflict: attribute 'b' is 'int' in 'R' (INPUT:3) and 'char' in 'S' "
       "(INPUT:6): a matched attribute must have one type"},
  };
}

TEST_F(Diagnostics, EachTrapWarnsAndChangesNothingElse) {
  // Each case writes over the files of the one before, so only the label in the trace tells which
  // case a failure belongs to.
  for (const trap_case& c : trap_cases()) {
    SCOPED_TRACE(c.label);
    const std::string in = path("in.txt");
    write_file(in, c.input);
    process_result loud = run_binary({in, path("loud.txt")});
    process_result quiet = run_binary({"-q", in, path("quiet.txt")});
    // The long spelling is run with "--" before the paths, so this also checks that the paths
    // after it are still taken as input and output.
    process_result quiet_long = run_binary({"--quiet", "--", in, path("quiet2.txt")});
    std::string expected;
    for (const std::string& w : c.warnings) expected += "natjoin: warning: " + in + ":" + w + "\n";
    std::string conflict = c.conflict;
    if (!conflict.empty()) {
      // Each search starts again from the front, so the loop ends only when no INPUT is left; the
      // path itself must therefore not contain that word. The conflict's line names the input
      // twice, once for each of the two headers.
      for (std::size_t at; (at = conflict.find("INPUT")) != std::string::npos;) {
        conflict.replace(at, 5, in);
      }
      // The line feed is added only to a conflict that exists. An empty one must stay empty, as it
      // is then the whole standard error expected of the quiet runs.
      conflict += "\n";
    }
    // The comparison is of the full text, which also fixes the order: all warnings first, then the
    // error that ends the run.
    EXPECT_EQ(loud.err, expected + conflict);
    EXPECT_EQ(quiet.err, conflict) << "-q leaves only errors";
    EXPECT_EQ(quiet_long.err, conflict);
    EXPECT_EQ(loud.status, c.status);
    EXPECT_EQ(quiet.status, c.status);
    EXPECT_EQ(loud.out, quiet.out);
    const std::string output = read_file(path("quiet.txt"));
    EXPECT_EQ(read_file(path("loud.txt")), output) << "the output is that of a quiet run";
    EXPECT_EQ(read_file(path("quiet2.txt")), output);
    // The quiet run alone could share a mistake with the loud one, so the file is also held
    // against a result computed inside the test process from the same text.
    EXPECT_EQ(output, run_in_memory(c.input)) << "and that of the passes without any watch";
  }
}

// An input whose name holds a line feed or an escape byte is named quoted,
// so that the warning stays one line and moves no terminal.
TEST_F(Diagnostics, AnUnprintableInputNameIsQuotedInWarnings) {
  // The hex escape ends at the bracket, which is no hex digit, so the name holds a line feed, one
  // escape byte and then the plain characters "[2J.txt".
  const std::string in = path("in\n\x1b[2J.txt");
  write_file(in, "(R,S)\n\nR(a int)\n1\n\nS(b int)\n2\n");
  process_result r = run_binary({in, path("out.txt")});
  EXPECT_EQ(r.status, 0);
  // The expected name is in shell quoting, in three pieces that a shell would join into one word:
  // the directory and "in" in single quotes, the two control bytes as escapes inside $'...', and
  // the rest in single quotes again. The doubled backslashes here stand for single ones in the
  // text, so no raw control byte is expected in the warning.
  EXPECT_EQ(r.err, "natjoin: warning: '" + dir_ +
                       "/in'$'\\n\\x1B''[2J.txt':6: 'S' (1 row) shares "
                       "no attribute name with 'R' (1 row): their Cartesian product makes 1 row\n");
}

// Rows of another width in runs of plain lines that cross the reader's
// blocks (1 MiB) are told with their exact line numbers and counts, and a
// table of rows of the right width gives no warning however large.
TEST_F(Diagnostics, RowWidthsAreCountedExactlyAcrossTheReadersBlocks) {
  std::string input = "(R,S)\n\nR(a int,b text)\n";
  // The count starts at the header's line and goes up before each row is added, so row i stands at
  // line i + 4.
  std::uint64_t line = 3, first_wide = 0, wide = 0;
  for (int i = 0; i < 200000; ++i) {
    ++line;
    if (i % 9973 == 9000) {
      input += std::to_string(i) + ",x,extra\n";
      if (wide++ == 0) first_wide = line;
    } else {
      input += std::to_string(i) + ",value-" + std::to_string(i) + "\n";
    }
  }
  // The one row of 'S' matches row 7 of 'R', which has the right width. Without a match the run
  // would also warn that the two tables matched nothing, and the exact comparison below would
  // fail.
  input += "\nS(b text,c int)\nvalue-7,7\n";
  const std::string in = path("in.txt");
  write_file(in, input);
  process_result r = run_binary({in, path("out.txt")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "natjoin: warning: " + in + ":" + std::to_string(first_wide) +
                       ": row of 'R' has 3 values where its header has 2 attributes: the values "
                       "past the last attribute take no part (and " +
                       std::to_string(wide - 1) + " more rows with more values)\n");

  // The same table without the extra values: not a word.
  std::string clean;
  // Each line is taken without its line feed and written back with one. The input ends in a line
  // feed, so the search finds one for every line and the loop stops exactly at the end.
  for (std::size_t at = 0, next; at < input.size(); at = next + 1) {
    next = input.find('\n', at);
    std::string l = input.substr(at, next - at);
    // Cutting the six bytes of ",extra" turns "9000,x,extra" into "9000,x", a row of two values.
    // Rows keep their number and their lines, so only the width differs from the first run.
    if (l.size() > 6 && l.compare(l.size() - 6, 6, ",extra") == 0) l.resize(l.size() - 6);
    clean += l + "\n";
  }
  write_file(in, clean);
  r = run_binary({in, path("out.txt")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// The report up to its time and memory, which vary from run to run; those
// must name each phase.
std::string report_without_times(const std::string& err, const std::vector<std::string>& phases) {
  const std::string marker = "  time and memory";
  std::size_t at = err.find(marker);
  // With no such section the text goes back whole, and the caller's comparison then fails unless a
  // report without times was expected.
  if (at == std::string::npos) return err;
  std::string times = err.substr(at);
  for (const std::string& p : phases) {
    // A phase counts only at the start of a line, after four spaces and with a space behind it, so
    // a name that is merely part of a longer one is not enough. A missing phase adds a note to the
    // returned text, which makes the caller's comparison fail and shows which one it was.
    if (times.find("\n    " + p + " ") == std::string::npos) return err + "[no phase " + p + "]";
  }
  return err.substr(0, at);
}

TEST_F(Diagnostics, ExplainReportsTablesOrderStepsAndResult) {
  struct explain_case {
    std::string label;
    std::string input;
    std::string report;  // INPUT stands for the path
    // The phases depend on how far the run gets: a join has all four below, a single table only
    // reading and writing, and a run stopped by a type conflict only reading.
    std::vector<std::string> phases;
  };
  const std::vector<std::string> join_phases = {"reading", "building", "join+write", "counting"};
  // The byte counts can be checked by hand, as the output is rows with their line feeds and no
  // header. The chain gives three rows such as "1,2,5,x", 8 bytes each with the line feed, hence
  // 24; the product gives 3 times 2 rows of 4 bytes, also 24. In the third case key 7 occurs twice
  // among the 20 rows of 'S', so two rows of 6 bytes make 12. The chain's tables also stand in the
  // file in another order than they are joined, which tells the two lists of the report apart.
  const std::vector<explain_case> cases = {
      {"a chain of three tables",
       "(R,S,T)\n\nT(c int,d text)\n5,x\n6,y\n\nR(a int,b int)\n1,2\n3,4\n\nS(b int,c int)\n"
       "2,5\n4,6\n4,5\n",
       "natjoin: explain: INPUT (0.0 MB)\n"
       "  selected tables, in input order:\n"
       "    'T'  line 3, 2 rows\n"
       "    'R'  line 7, 2 rows\n"
       "    'S'  line 11, 3 rows\n"
       "  join order: 'R', 'S', 'T'\n"
       "  step 1: with 'S' on 'b': 3 rows\n"
       "  step 2: with 'T' on 'c': 3 rows\n"
       "  plan:\n"
       "    3 threads, table 0's rows in units of equal work, about 16 per thread\n"
       "    step 1, 'S': build on the right: index 'S' (3 rows), probe each row made so far\n"
       "    step 2, 'T': build on the right: index 'T' (2 rows), probe each row made so far\n"
       "  result: 3 rows, 24 bytes\n",
       join_phases},
      {"a Cartesian product", "(R,S)\n\nR(a int)\n1\n2\n3\n\nS(b int)\n7\n8\n",
       "natjoin: warning: INPUT:8: 'S' (2 rows) shares no attribute name with 'R' (3 rows): their "
       "Cartesian product makes 6 rows\n"
       "natjoin: explain: INPUT (0.0 MB)\n"
       "  selected tables, in input order:\n"
       "    'R'  line 3, 3 rows\n"
       "    'S'  line 8, 2 rows\n"
       "  join order: 'R', 'S'\n"
       "  step 1: with 'S' on none: Cartesian product: 6 rows\n"
       "  plan:\n"
       "    3 threads, table 0's rows in units of equal work, about 16 per thread\n"
       "    step 1, 'S': no matched name, every row pairs\n"
       "  result: 6 rows, 24 bytes\n",
       join_phases},
      {"a small table, then a larger one",
       "(R,S)\n\nR(a int,k int)\n1,7\n\nS(k int,v int)\n"
       "1,0\n2,0\n7,1\n3,0\n4,0\n5,0\n6,0\n8,0\n9,0\n10,0\n11,0\n12,0\n13,0\n14,0\n15,0\n"
       "16,0\n17,0\n7,2\n18,0\n19,0\n",
       "natjoin: explain: INPUT (0.0 MB)\n"
       "  selected tables, in input order:\n"
       "    'R'  line 3, 1 row\n"
       "    'S'  line 6, 20 rows\n"
       "  join order: 'R', 'S'\n"
       "  step 1: with 'S' on 'k': 2 rows\n"
       "  plan:\n"
       "    3 threads, table 0's rows in units of equal work, about 16 per thread\n"
       "    step 1, 'S': build on the left: index 'R' (1 row), look up each row of 'S' (20 rows), "
       "drop those that match none, lay out the rest by key\n"
       "  result: 2 rows, 12 bytes\n",
       join_phases},
      {"one table",
       "(R)\n\nR(a int)\n1\n",
       "natjoin: explain: INPUT (0.0 MB)\n"
       "  selected tables, in input order:\n"
       "    'R'  line 3, 1 row\n"
       "  join order: 'R' (no join)\n"
       "  result: 1 row, 2 bytes\n",
       {"reading", "writing"}},
      {"a type conflict",
       "(R,S)\n\nR(a int)\n\nS(a text)\n",
       "natjoin: explain: INPUT (0.0 MB)\n"
       "  selected tables, in input order:\n"
       "    'R'  line 3, 0 rows\n"
       "    'S'  line 5, 0 rows\n"
       "  join order: 'R', 'S'\n"
       "  result: none, the run stopped at a type conflict\n",
       {"reading"}},
      // The rows of every table are reported on a run that then stops at a
      // conflict of a later table.
      {"rows of a larger table, then a type conflict",
       "(R,S,T)\n\nR(a int,k int)\n1,7\n\nS(k int,v int)\n"
       "1,0\n2,0\n7,1\n3,0\n4,0\n5,0\n6,0\n8,0\n9,0\n10,0\n11,0\n12,0\n13,0\n14,0\n15,0\n"
       "16,0\n17,0\n7,2\n18,0\n19,0\n\nT(v text)\n1\n",
       "natjoin: explain: INPUT (0.0 MB)\n"
       "  selected tables, in input order:\n"
       "    'R'  line 3, 1 row\n"
       "    'S'  line 6, 20 rows\n"
       "    'T'  line 28, 1 row\n"
       "  join order: 'R', 'S', 'T'\n"
       "  result: none, the run stopped at a type conflict\n",
       {"reading"}},
  };
  for (const explain_case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string in = path("in.txt");
    write_file(in, c.input);
    // The thread count is fixed because the plan prints it; otherwise the expected "3 threads"
    // would depend on the machine. The quiet run below leaves it at the default, so equal files
    // also show that the count does not change the output.
    process_result r = run_binary({"--explain", "--threads", "3", in, path("out.txt")});
    process_result quiet = run_binary({"-q", in, path("quiet.txt")});
    EXPECT_EQ(r.status, quiet.status);
    EXPECT_EQ(read_file(path("out.txt")), read_file(path("quiet.txt")));
    std::string expected = c.report;
    for (std::size_t at; (at = expected.find("INPUT")) != std::string::npos;) {
      expected.replace(at, 5, in);
    }
    std::string err = r.err;
    // A type conflict's line follows the report.
    const std::size_t conflict = err.find("natjoin: type conflict:");
    // The report is compared by itself, so the error's line is cut off here before the times are
    // looked for. On a run without a conflict nothing is found and the text stays as it is.
    if (conflict != std::string::npos) err.resize(conflict);
    EXPECT_EQ(report_without_times(err, c.phases), expected) << r.err;
  }
}

// Runs the binary with standard error a pseudo-terminal (or, with
// on_terminal false, a pipe) and the progress line's delay lowered to
// delay_ms; returns all that reached standard error.
// With stdout_too, standard output is that same terminal.
std::string stderr_of_run(const std::vector<std::string>& args, bool on_terminal,
                          const char* delay_ms, int* status,
                          const std::function<void(pid_t)>& while_running = nullptr,
                          bool stdout_too = false) {
  int master = -1, slave = -1, fds[2] = {-1, -1};
  if (on_terminal) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // The other side can be opened only after it has been granted and unlocked, so the order of
    // the calls below matters.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "[no pty]";
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return "[no pty]";
  } else if (pipe(fds) != 0) {
    return "[no pipe]";
  }
  pid_t pid = fork();
  if (pid == 0) {
    int err = on_terminal ? slave : fds[1];
    int null = open("/dev/null", O_RDWR);
    // The child reads from /dev/null, and its standard output goes there too unless the caller
    // wants it on the terminal. Without that, output sent to "-" would not share the terminal with
    // the progress line.
    dup2(null, 0);
    dup2(stdout_too ? err : null, 1);
    dup2(err, 2);
    // Set after the fork, so the variable reaches this one run and leaves the test process and
    // later runs as they were.
    setenv("NATJOIN_PROGRESS_DELAY_MS", delay_ms, 1);
    exec_natjoin(args);
  }
  // The parent must drop its own copy of the writing side. While it is open, the reading loop
  // below would never see the end, even after the child has gone.
  if (on_terminal) {
    close(slave);
  } else {
    close(fds[1]);
  }
  // The callback runs before anything is read, so what the child writes meanwhile has to fit in
  // the terminal's or the pipe's buffer; a child blocked on a full one would wait for the callback
  // to return.
  if (while_running) while_running(pid);
  const int from = on_terminal ? master : fds[0];
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(from, buf, sizeof buf);
    // A pipe ends with 0 and the terminal with an error, so both count as the end of the text.
    if (n <= 0) break;  // the pty gives EIO once the child has gone
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(from);
  int wstatus = 0;
  // The wait comes after the reading on purpose: a child with more to write than the buffer holds
  // could not exit until someone reads. The status follows the shell's way of showing signals, so
  // a run ended by SIGTERM (15) gives 143, just as one that exits with 143 would.
  waitpid(pid, &wstatus, 0);
  *status = WIFEXITED(wstatus)     ? WEXITSTATUS(wstatus)
            : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus)
                                   : -1;
  return text;
}

// What a run wrote to the terminal ends with its progress line cleared:
// the last thing written is "\r", spaces over the line, and "\r". Sets
// *spaces, when given, to the number of spaces. Call it inside
// ASSERT_NO_FATAL_FAILURE: a fatal failure inside it returns from it only.
void expect_progress_line_cleared(const std::string& tty, std::size_t* spaces = nullptr) {
  // The search below starts at the size less 2, which would wrap round to a huge number on a
  // shorter text.
  ASSERT_GE(tty.size(), 2u);
  EXPECT_EQ(tty.back(), '\r');
  // This finds the carriage return before the last one. For "\r", three spaces and "\r" the size
  // is 5 and the return found is at 0; the first byte after it that is no space is at 4, the last
  // place, and the count of spaces is 5 - 0 - 2 = 3.
  const std::size_t blank = tty.rfind('\r', tty.size() - 2);
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(tty.find_first_not_of(' ', blank + 1), tty.size() - 1) << "not cleared: " << tty;
  if (spaces != nullptr) *spaces = tty.size() - blank - 2;
}

TEST_F(Diagnostics, ProgressShowsOnATerminalOnlyAndIsClearedAtTheEnd) {
  // Large enough that the run takes a few tenths of a second: the line is
  // redrawn while it goes.
  std::string input = "(R,S)\n\nR(a int,b int)\n";
  // Both tables hold each key from 0 to 299999 once, so every row has exactly one partner: the
  // result stays as long as the input and no warning mixes with the progress line.
  for (int i = 0; i < 300000; ++i) input += std::to_string(i) + "," + std::to_string(i) + "\n";
  input += "\nS(b int,c int)\n";
  for (int i = 0; i < 300000; ++i) input += std::to_string(i) + ",1\n";
  const std::string in = path("in.txt");
  write_file(in, input);
  int status = -1;

  // A delay of 0 asks for the line from the start, so the test does not depend on how fast the
  // machine is.
  std::string tty = stderr_of_run({in, path("tty.txt")}, true, "0", &status);
  EXPECT_EQ(status, 0);
  ASSERT_NE(tty.find("\rnatjoin: "), std::string::npos) << "no progress line: " << tty;
  std::size_t spaces = 0;
  ASSERT_NO_FATAL_FAILURE(expect_progress_line_cleared(tty, &spaces));
  EXPECT_GT(spaces, 10u) << "the spaces cover the line";
  EXPECT_EQ(tty.find('\n'), std::string::npos) << "one line, redrawn in place";

  // Quiet, or with the usual delay on a run this short: nothing.
  EXPECT_EQ(stderr_of_run({"-q", in, path("q.txt")}, true, "0", &status), "");
  // With a delay of a minute the run is over before the line is due, so an empty text shows that
  // the delay is kept even on a terminal.
  EXPECT_EQ(stderr_of_run({in, path("late.txt")}, true, "60000", &status), "");
  // Never on a pipe.
  EXPECT_EQ(stderr_of_run({in, path("pipe.txt")}, false, "0", &status), "");
  EXPECT_EQ(status, 0);
  const std::string output = read_file(path("pipe.txt"));
  EXPECT_EQ(read_file(path("tty.txt")), output);
  EXPECT_EQ(read_file(path("q.txt")), output);
}

// With standard output on the same terminal (`natjoin in.txt -`), the
// line would break into the output's lines: it never shows there.
TEST_F(Diagnostics, ProgressNeverShowsBetweenTheOutputsLinesOnOneTerminal) {
  std::string input = "(R,S)\n\nR(a int,b int)\n";
  for (int i = 0; i < 300000; ++i) input += std::to_string(i) + "," + std::to_string(i) + "\n";
  input += "\nS(b int,c int)\n";
  for (int i = 0; i < 300000; ++i) input += std::to_string(i) + ",1\n";
  const std::string in = path("in.txt");
  write_file(in, input);
  int status = -1;
  ASSERT_EQ(run_binary({in, path("file.txt")}).status, 0);
  // The same input goes to "-" with both streams on one terminal, so the text returned is the
  // output and anything the progress line might have added to it.
  std::string tty = stderr_of_run({in, "-"}, true, "0", &status, nullptr, true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tty.find("natjoin: "), std::string::npos) << "a progress line showed";
  // The terminal writes each line feed as CR LF.
  std::string lines;
  for (std::size_t at = 0; at < tty.size(); ++at) {
    // Only a carriage return with a line feed right behind it is dropped. A lone one, as a redrawn
    // line would leave, stays in the text and makes the comparison fail.
    if (tty.compare(at, 2, "\r\n") != 0) lines += tty[at];
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts; the message gives
  // the first place where they differ.
  EXPECT_TRUE(lines == read_file(path("file.txt")))
      << first_difference(lines, read_file(path("file.txt")));
}

// The CSV mode shows the line too; a warning known before the join is
// written whole above it, before the result.
TEST_F(Diagnostics, CsvModeShowsProgressAndWritesEarlyWarningsAboveIt) {
  // 'S' has one row and no name in common with 'R', so the product keeps the 300,000 rows of 'R'
  // and its size is known before any row is joined.
  std::string r = "a,b\n", s = "x\n1\n";
  for (int i = 0; i < 300000; ++i) r += std::to_string(i) + "," + std::to_string(i) + "\n";
  write_file(path("R.csv"), r);
  write_file(path("S.csv"), s);
  int status = -1;
  std::string tty =
      stderr_of_run({path("R.csv"), path("S.csv"), "-o", path("tty.csv")}, true, "0", &status);
  EXPECT_EQ(status, 0);
  // The terminal writes a line feed as CR LF.
  for (std::size_t at; (at = tty.find("\r\n")) != std::string::npos;) tty.erase(at, 1);
  ASSERT_NE(tty.find("\rnatjoin: "), std::string::npos) << "no progress line: " << tty;
  // Cleared at the end, unless the warning came last and it was not drawn again.
  if (tty.back() != '\n') {
    ASSERT_NO_FATAL_FAILURE(expect_progress_line_cleared(tty));
  }
  const std::string warning = "natjoin: warning: " + path("S.csv") +
                              ":1: 'S' (1 row) shares no attribute name with 'R' (300,000 "
                              "rows): their Cartesian product makes 300,000 rows\n";
  const std::size_t at = tty.find(warning);
  ASSERT_NE(at, std::string::npos) << tty;
  // The first line feed in the whole text must be the warning's own last byte, so nothing before
  // the warning ended a line and nothing broke into it.
  EXPECT_EQ(tty.find('\n'), at + warning.size() - 1) << "the only line end";
  // Before it, a line drawn is cleared to the start of the row.
  if (at > 0) {
    // A carriage return right before the warning puts it at the start of the row, over the blanks
    // that cleared the line.
    EXPECT_EQ(tty[at - 1], '\r');
  }
  // On a pipe there is no line to clear, so the warning alone is the whole text even with a delay
  // of 0.
  EXPECT_EQ(
      stderr_of_run({path("R.csv"), path("S.csv"), "-o", path("pipe.csv")}, false, "0", &status),
      warning);
  EXPECT_EQ(read_file(path("tty.csv")), read_file(path("pipe.csv")));
}

// A run ended by a signal while the line shows leaves it cleared, as the
// end of a run does: the shell's prompt then starts on a clean line.
TEST_F(Diagnostics, ProgressLineIsClearedWhenASignalEndsTheRun) {
  const std::string fifo = path("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int status = -1;
  std::string tty = stderr_of_run({fifo, path("out.txt")}, true, "0", &status, [&](pid_t pid) {
    // The input never ends: the run reads until the signal comes.
    const int w = open(fifo.c_str(), O_WRONLY);
    const std::string head = "(R,S)\n\nR(a int)\n1\n2\n";
    EXPECT_EQ(write(w, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // The pause gives the run time to draw its line while it waits for more input; a signal sent
    // at once could end it before there is anything to clear.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    kill(pid, SIGTERM);
    // The writing end stays open past the signal, so the run cannot see the end of its input first
    // and finish in the ordinary way, which would give another status.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(w);
  });
  EXPECT_EQ(status, 128 + SIGTERM);
  ASSERT_NE(tty.find("\rnatjoin: "), std::string::npos) << "no progress line: " << tty;
  ASSERT_NO_FATAL_FAILURE(expect_progress_line_cleared(tty));
}

}  // namespace
}  // namespace natjoin::testing
