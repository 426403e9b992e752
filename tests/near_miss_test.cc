// Keys that found no match but would with a slip ignored: the loosening on
// its own, the search under every plan of the engine, and the warning end
// to end in both modes, whose result must be the one without it.
#include "relational/near_miss.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relational/order.h"
#include "test_util.h"

namespace natjoin::testing {
namespace {

// The two halves are checked apart: loosen() runs on each value alone and only the equality of its
// results counts, so the loosened form itself is not pinned here. slips_between() then has to say
// which slips separate the pair. For ' 007' and '7' both loosen to the same text, and the answer
// is the two bits for leading spaces and leading zeros combined.
TEST(NearMiss, LoosenAndTheSlipsBetweenTwoValues) {
  struct loose_case {
    std::string a, b;
    bool equal;      // loosened
    unsigned slips;  // when equal
  };
  const std::vector<loose_case> cases = {
      {"Kentucky", "Kentucky ", true, kTrailingSpaces},
      {"Kentucky", "\t Kentucky", true, kLeadingSpaces},
      {" x ", "x", true, kLeadingSpaces | kTrailingSpaces},
      {"  ", "", true, kTrailingSpaces},  // a value of spaces alone: trailing ones
      {"Ohio", "OHIO", true, kLetterCase},
      {"4", "004", true, kLeadingZeros},
      {"0", "000", true, kLeadingZeros},
      {" 007", "7", true, kLeadingSpaces | kLeadingZeros},
      {"Ab ", "aB", true, kTrailingSpaces | kLetterCase},
      // Zeros go only from a value of digits alone; case only outside them.
      {"04a", "4a", false, 0},
      {"-04", "-4", false, 0},
      {"4.0", "4", false, 0},
      // Spaces inside a value, and bytes outside ASCII, stay as they are.
      {"New York", "NewYork", false, 0},
      {"caf\xc3\xa9", "CAF\xc3\x89", false, 0},
      {"\xff", "\xff ", true, kTrailingSpaces},
      {"a\xa0", "a", false, 0},  // not a space in any encoding natjoin knows
  };
  for (const loose_case& c : cases) {
    // The values are escaped because several hold tabs, trailing spaces or bytes that are not
    // valid UTF-8, which would be hard to tell apart in a failure message.
    SCOPED_TRACE(escape(c.a) + " / " + escape(c.b));
    std::string la, lb;
    loosen(c.a, &la);
    loosen(c.b, &lb);
    EXPECT_EQ(la == lb, c.equal);
    // A pair that stays different after loosening has no slips to name, so slips_between() is not
    // called for it and the 0 in its row is never compared.
    if (c.equal) {
      EXPECT_EQ(slips_between(c.a, c.b), c.slips);
      // Swapping the values must give the same bits: the set says what differs between them, not
      // which of the two carries the space or the zero.
      EXPECT_EQ(slips_between(c.b, c.a), c.slips);
    }
  }
}

// The near misses of a chain (in join order), as text, run by the engine
// under `setting`; checks that the result is the reference's meanwhile.
std::string found_text(const std::vector<table>& list, const join_options& setting,
                       std::size_t sample = kNearMissSample) {
  // These pointers lead into the caller's list, which must neither grow nor go away while the plan
  // and the run use them.
  std::vector<const table*> tables;
  for (const table& t : list) tables.push_back(&t);
  chain_plan plan;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
  // stand in a function that returns a string.
  EXPECT_FALSE(plan_chain(tables, &plan).has_value());
  // The setting is shared by the caller's loop and const, so the hook goes into a copy; the other
  // options stay what the plan under test asks for.
  join_options options = setting;
  std::vector<near_miss> found;
  // Tells a run that never called the hook from one whose hook ran and found nothing, since the
  // list is empty in both.
  bool built = false;
  // The hook captures by reference the locals of this function, which are still alive because it
  // is called from within write_chain_rows() below. It does its search from the engine's own run
  // and pool, so what it sees depends on the setting being tested.
  options.built = [&](const chain_run& run, thread_pool& pool) {
    built = true;
    found = find_near_misses(tables, plan, run, pool, sample);
  };
  // Writing the rows is what drives the join and, through it, the hook; the found list may be read
  // only after this statement. The rows are kept so that a search that disturbed the build would
  // show as a wrong result.
  const std::string rows =
      output_text([&](output& out) { write_chain_rows(tables, plan, out, row_format{}, options); });
  // The reference gets the same tables in a plain form of name, columns and rows, apart from the
  // engine's plan and options, so its answer does not change with the setting.
  std::vector<plain_table> plain;
  for (const table& t : list) plain.push_back({t.name, t.descs, rows_of(t)});
  EXPECT_EQ(rows, reference_rows_text(plain));
  std::string text = built ? "" : "(not built)";
  for (const near_miss& m : found) {
    // Each finding becomes one sentence, so a case can state all its numbers in a single string.
    // Rows and tables count from 0, and the slips are printed as the number of their combined
    // bits: the cases below show 2 for trailing spaces, 4 for letter case and 8 for leading zeros,
    // hence 6 for the first two together.
    text += "step " + std::to_string(m.step) + ": " + std::to_string(m.unmatched) + " of table " +
            std::to_string(m.table) + " unmatched, " + std::to_string(m.would_match) + " of " +
            std::to_string(m.sampled) + " would match (slips " + std::to_string(m.rules) +
            "), row " + std::to_string(m.row) + " and row " + std::to_string(m.other_row) +
            " of table " + std::to_string(m.other) + "; ";
  }
  return text;
}

// What a step left unmatched is read from the engine's build, which differs
// by build side, by thread count and by units: the finding must not.
TEST(NearMiss, EveryPlanFindsTheSame) {
  struct plan_case {
    const char* label;
    std::vector<table> tables;  // in join order
    std::string want;
  };
  std::vector<plan_case> cases;
  // Only 'x' matches exactly. That leaves 'y ' and 'z' in R, two rows that would both match, and
  // 'y', 'Z', 'Z' and 'Y' in S, four that would. The larger count wins, so table 1 is told. Its
  // first such row is 1, 'y', whose partner is row 1 of R, 'y '.
  cases.push_back({"each side's unmatched rows; the right's would match more",
                   {make_table("R", {{"a", "int"}, {"k", "text"}},
                               {{"1", "x"}, {"2", "y "}, {"3", "z"}, {"4", "x"}}),
                    make_table("S", {{"k", "text"}, {"v", "int"}},
                               {{"x", "1"}, {"y", "2"}, {"Z", "3"}, {"Z", "4"}, {"Y", "5"}})},
                   "step 1: 4 of table 1 unmatched, 4 of 4 would match (slips 6), row 1 and row 1 "
                   "of table 0; "});
  // R keeps '01' and '4' unmatched, S keeps '04' twice. '01' would meet only '1', which has exact
  // matches and so is no candidate, leaving R with one near row against two in S. S is told, with
  // its row 4 and row 7 of R. Repeated keys matter here because marking one row of a key must
  // account for the others exactly once.
  cases.push_back(
      {"keys of many rows on both sides: a key's rows are marked once",
       {make_table("R", {{"k", "int"}}, {{"1"}, {"1"}, {"2"}, {"2"}, {"01"}, {"3"}, {"3"}, {"4"}}),
        make_table("S", {{"k", "int"}, {"v", "int"}},
                   {{"1", "a"},
                    {"1", "b"},
                    {"2", "c"},
                    {"3", "d"},
                    {"04", "e"},
                    {"3", "e"},
                    {"04", "f"}})},
       "step 1: 2 of table 1 unmatched, 2 of 2 would match (slips 8), row 4 and row 7 "
       "of table 0; "});
  // '01' is the one unmatched row, and the '1' it resembles is already matched. S has no unmatched
  // row at all, so there is nothing to pair it with and the text stays empty.
  cases.push_back({"a loose match only among rows matched exactly: not looked for",
                   {make_table("R", {{"k", "int"}}, {{"1"}, {"01"}, {"2"}}),
                    make_table("S", {{"k", "int"}}, {{"1"}, {"2"}, {"2"}})},
                   ""});
  cases.push_back({"every row matched: nothing to tell",
                   {make_table("R", {{"k", "int"}}, {{"1"}, {"2"}}),
                    make_table("S", {{"k", "int"}}, {{"2"}, {"1"}, {"1"}})},
                   ""});
  // Both sides have an unmatched row, '5' and '6', so the search does run over candidates and must
  // still come back empty.
  cases.push_back({"unmatched rows, none near",
                   {make_table("R", {{"k", "int"}}, {{"1"}, {"2"}, {"5"}}),
                    make_table("S", {{"k", "int"}}, {{"2"}, {"1"}, {"6"}})},
                   ""});
  // Rows 2 and 3 of S, with b of 30 and 40, already drop out at the first step, yet the second
  // step still counts them: 'Q', 'r' and 's' make 3 unmatched. 'Q' is near 'q' and 's' is near
  // 'S', so 2 would match on either side, and the tie goes to the earlier table, S.
  cases.push_back(
      {"a chain of three: the second step's source is the middle table, counted as read",
       {make_table("R", {{"a", "int"}, {"b", "int"}}, {{"1", "10"}, {"2", "20"}, {"3", "50"}}),
        make_table("S", {{"b", "int"}, {"c", "text"}},
                   {{"10", "p"}, {"20", "Q"}, {"30", "r"}, {"40", "s"}}),
        make_table("T", {{"c", "text"}, {"d", "int"}}, {{"p", "1"}, {"q", "2"}, {"S", "3"}})},
       "step 2: 3 of table 1 unmatched, 2 of 3 would match (slips 4), row 1 and row 1 of "
       "table 2; "});
  cases.push_back({"a table without rows: nothing is built, nothing told",
                   {make_table("R", {{"k", "int"}}, {{"1"}}), make_table("S", {{"k", "int"}})},
                   "(not built)"});
  for (const plan_case& c : cases) {
    SCOPED_TRACE(c.label);
    // The expected text belongs to the case and not to the setting, so one string has to hold for
    // each plan tried.
    for (const engine_setting& s : engine_settings()) {
      SCOPED_TRACE(s.label);
      const std::string got = found_text(c.tables, s.options);
      EXPECT_EQ(got, c.want == "(not built)" ? "" : c.want);
      if (c.want != got && c.want != "(not built)") break;
    }
  }
}

// More unmatched rows than the sample: the first `sample` of each side, in
// row order, on every plan.
TEST(NearMiss, TheSampleIsTheFirstUnmatchedRows) {
  // The right side holds 101 keys near a left one, 150 that resemble nothing, and a single exact
  // match. The sample passed below is 300, which is less than the 4,999 unmatched rows on the left
  // but more than the 251 on the right, so only the left is cut.
  std::vector<plain_row> left, right;
  for (int i = 0; i < 5000; ++i) {
    // Every third key carries a trailing space the right side lacks.
    left.push_back({std::to_string(i) + (i % 3 == 0 ? " " : "x")});
  }
  for (int i = 0; i <= 300; i += 3) right.push_back({std::to_string(i)});
  // These rows have no near partner. They raise the right side's unmatched count to 251 without
  // adding to its 101 near ones.
  for (int i = 0; i < 150; ++i) right.push_back({'z' + std::to_string(i)});
  // Matches row 1 of the left exactly and so takes it out of the sample. The first 300 unmatched
  // rows then reach up to row 300, whose key is near, giving 101; without this row they would end
  // at 299 and give 100.
  right.push_back({"1x"});
  const std::vector<table> tables = {make_table("R", {{"k", "text"}}, left),
                                     make_table("S", {{"k", "text"}}, right)};
  for (const engine_setting& s : engine_settings()) {
    SCOPED_TRACE(s.label);
    // Rows 0 and 2 to 300 are the first unmatched: 0, 3, ..., 300 near,
    // as many as the right side's 251 unmatched rows have: a tie.
    EXPECT_EQ(found_text(tables, s.options, 300),
              "step 1: 4999 of table 0 unmatched, 101 of 300 would match (slips 2), row 0 and "
              "row 0 of table 1; ");
  }
}

// One run of the program: the files are written to a fresh directory that is also the working
// directory, so args and the expected messages can use bare file names.
struct run_case {
  const char* label;
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  std::vector<std::string> args;                           // files by name
  std::string err;                                         // standard error, exactly
};

// The result and status with the warning are those without it, at one
// thread and at several.
void expect_runs(const std::vector<run_case>& cases) {
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.label);
    scratch dir;
    for (const auto& [name, bytes] : c.files) write_file(dir.path(name), bytes);
    // Options after --csv, which must come first.
    const std::ptrdiff_t at = !c.args.empty() && c.args[0] == "--csv" ? 1 : 0;
    // The quiet run gives the result to compare with. The flag goes in at the front because text
    // mode ignores words after OUTPUT: 'in.txt -' becomes '-q in.txt -', and '--csv R.csv S.csv'
    // becomes '--csv -q R.csv S.csv'.
    std::vector<std::string> quiet = c.args;
    quiet.insert(quiet.begin() + at, "-q");
    const process_result base = run_binary(quiet, "/dev/null", dir.dir);
    // Without a good baseline the comparisons below would mean nothing, so a failure here leaves
    // the function and the remaining cases are not run.
    ASSERT_EQ(base.status, 0) << base.err;
    EXPECT_EQ(base.err, "");
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string("threads ") + threads);
      std::vector<std::string> args = c.args;
      args.insert(args.begin() + at, {"--threads", threads});
      const process_result r = run_binary(args, "/dev/null", dir.dir);
      // A warning is not an error: the status must stay 0 even when standard error has text.
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, c.err);
      // Compared as a bool so that a failure prints the first difference and not both outputs
      // whole, which can be very long.
      EXPECT_TRUE(r.out == base.out) << first_difference(r.out, base.out);
    }
  }
}

TEST(NearMiss, CsvWarningsAreExact) {
  const std::string birds =
      "id,state\n1,Ohio\n2,Kentucky\n3,\"Kentucky\"\n4,Texas\n5,Kentucky\n6,Utah\n";
  // The position a warning starts with is that of the example's partner, not of the unmatched row.
  // The slips named are those of all the near rows together and can exceed what the example shows:
  // where S has 'a', 'a' and 'b' against 'A' and 'b ', the pair shown is 'a' and 'A', yet trailing
  // spaces are named too because of 'b'.
  const std::vector<run_case> cases = {
      {"trailing spaces alone: about the match's line",
       {{"birdstrikes.csv", birds}, {"statecrime.csv", "state,crime\nOhio,1\nKentucky ,2\n"}},
       {"--csv", "birdstrikes.csv", "statecrime.csv"},
       "natjoin: warning: statecrime.csv:3: 5 rows of 'birdstrikes' found no 'state' in "
       "'statecrime'; 3 would match with trailing spaces ignored: 'Kentucky' (birdstrikes.csv:3) "
       "and 'Kentucky ' (statecrime.csv:3)\n"},
      {"leading spaces alone",
       {{"R.csv", "k,a\n x,1\ny,2\n"}, {"S.csv", "k,b\nx,1\ny,2\n"}},
       {"--csv", "R.csv", "S.csv"},
       "natjoin: warning: S.csv:2: 1 row of 'R' found no 'k' in 'S'; 1 would match with leading "
       "spaces ignored: ' x' (R.csv:2) and 'x' (S.csv:2)\n"},
      {"letter case alone",
       {{"R.csv", "k,a\nohio,1\ny,2\n"}, {"S.csv", "k,b\nOhio,1\ny,2\n"}},
       {"--csv", "R.csv", "S.csv"},
       "natjoin: warning: S.csv:2: 1 row of 'R' found no 'k' in 'S'; 1 would match with letter "
       "case ignored: 'ohio' (R.csv:2) and 'Ohio' (S.csv:2)\n"},
      {"leading zeros alone",
       {{"R.csv", "id,a\n4,x\n5,y\n"}, {"S.csv", "id,b\n004,p\n5,q\n"}},
       {"--csv", "R.csv", "S.csv"},
       "natjoin: warning: S.csv:2: 1 row of 'R' found no 'id' in 'S'; 1 would match with leading "
       "zeros ignored: '4' (R.csv:2) and '004' (S.csv:2)\n"},
      {"unmatched rows with none near: no warning",
       {{"R.csv", "id,a\n1,x\n2,y\n"}, {"S.csv", "id,b\n1,p\n3,q\n"}},
       {"--csv", "R.csv", "S.csv"},
       ""},
      {"both sides unmatched: the side with more that would match is told",
       {{"R.csv", "k,a\nA,1\nb ,2\nc,3\n"}, {"S.csv", "k,b\na,1\na,2\nb,3\nc,4\n"}},
       {"--csv", "R.csv", "S.csv"},
       "natjoin: warning: R.csv:2: 3 rows of 'S' found no 'k' in 'R'; 3 would match with "
       "trailing spaces and letter case ignored: 'a' (S.csv:2) and 'A' (R.csv:2)\n"},
      {"a key of two columns, one with a slip",
       {{"R.csv", "id,year,a\n4,2020,x\n5,2021,y\n"},
        {"S.csv", "id,year,b\n004,2020,p\n5,2021,q\n4,2019,r\n"}},
       {"--csv", "R.csv", "S.csv"},
       "natjoin: warning: S.csv:2: 1 row of 'R' found no ('id', 'year') in 'S'; 1 would match "
       "with leading zeros ignored: ('4', '2020') (R.csv:2) and ('004', '2020') (S.csv:2)\n"},
      {"a chain of three: the step names its source table",
       {{"R.csv", "a,b\n1,10\n2,20\n"},
        {"S.csv", "b,c\n10,p\n20,q\n30,r\n"},
        {"T.csv", "c,d\np,1\nQ ,2\n"}},
       {"--csv", "R.csv", "S.csv", "T.csv"},
       "natjoin: warning: T.csv:3: 2 rows of 'S' found no 'c' in 'T'; 1 would match with "
       "trailing spaces and letter case ignored: 'q' (S.csv:3) and 'Q ' (T.csv:3)\n"},
      {"a step matching values of two tables is not looked at",
       {{"R.csv", "a,b\n1,x\n2,y\n"}, {"S.csv", "b,c\nx,p\ny,q\n"}, {"T.csv", "a,c\n1,p\n2,Q\n"}},
       {"--csv", "R.csv", "S.csv", "T.csv"},
       ""},
      {"a table without rows: no warning",
       {{"R.csv", "k,a\nx,1\n"}, {"S.csv", "k,b\n"}, {"T.csv", "a,z\n1,X\n"}},
       {"--csv", "R.csv", "T.csv", "S.csv"},
       ""},
      {"letters outside ASCII are not folded; other bytes shown escaped",
       {{"R.csv", "k,a\ncaf\xc3\xa9,1\n\xff,2\nz,3\n"},
        {"S.csv", "k,b\nCAF\xc3\x89,1\n\xff ,2\nz,3\n"}},
       {"--csv", "R.csv", "S.csv"},
       "natjoin: warning: S.csv:3: 2 rows of 'R' found no 'k' in 'S'; 1 would match with "
       "trailing spaces ignored: '\\xff' (R.csv:3) and '\\xff ' (S.csv:3)\n"},
      {"lines of rows after empty lines and records of several lines",
       {{"R.csv", "k,a\n\nx,\"two\nlines\"\n\n\ny,3\nz,4\n"}, {"S.csv", "k,b\nY,1\nz,2\n"}},
       {"--csv", "R.csv", "S.csv"},
       "natjoin: warning: S.csv:2: 2 rows of 'R' found no 'k' in 'S'; 1 would match with "
       "letter case ignored: 'y' (R.csv:7) and 'Y' (S.csv:2)\n"},
      {"a result with no row: the near miss, told before the rows, then the step that "
       "matched none, told at the end",
       {{"R.csv", "id,a\n004,x\n"}, {"S.csv", "id,b\n4,y\n"}},
       {"--csv", "R.csv", "S.csv"},
       "natjoin: warning: S.csv:2: 1 row of 'R' found no 'id' in 'S'; 1 would match with "
       "leading zeros ignored: '004' (R.csv:2) and '4' (S.csv:2)\n"
       "natjoin: warning: S.csv:1: 'S' matched no row of 'R' on 'id', though both have rows: "
       "the first row of 'R' has '004', the first of 'S' has '4'\n"},
  };
  expect_runs(cases);
}

TEST(NearMiss, TextModeWarningsNameTheInputsLines) {
  const std::vector<run_case> cases = {
      {"told before the rows: before the step that matched none, told at the end",
       {{"in.txt", "(R,S)\n\nR(a int,k text)\n1,x \n\nS(k text,z int)\nx,9\n"}},
       {"in.txt", "-"},
       "natjoin: warning: in.txt:7: 1 row of 'R' found no 'k' in 'S'; 1 would match with "
       "trailing spaces ignored: 'x ' (in.txt:4) and 'x' (in.txt:7)\n"
       "natjoin: warning: in.txt:6: 'S' matched no row of 'R' on 'k', though both have rows: "
       "the first row of 'R' has 'x ', the first of 'S' has 'x'\n"},
      {"INPUT:LINE of both examples",
       {{"in.txt",
         "(R,S)\n\nR(a int,s text)\n1,Kentucky\n2,Ohio\n3,Texas\n\nS(s text,z int)\n"
         "Kentucky ,9\nOhio,8\n"}},
       {"in.txt", "-"},
       "natjoin: warning: in.txt:9: 2 rows of 'R' found no 's' in 'S'; 1 would match with "
       "trailing spaces ignored: 'Kentucky' (in.txt:4) and 'Kentucky ' (in.txt:9)\n"},
      {"more unmatched rows than are looked at",
       {{"in.txt",
         [] {
           std::string in = "(R,S)\n\nR(k int,v text)\n";
           for (int i = 0; i < 2500; ++i) in += std::to_string(i) + ",v\n";
           in += "\nS(k int,w text)\n";
           // Gives 200 keys, '00', '05', '010' up to '0995', each with one zero too many to match
           // exactly.
           for (int i = 0; i < 1000; i += 5) in += '0' + std::to_string(i) + ",w\n";
           // These 500 keys match exactly and leave 2,000 of R's 2,500 rows unmatched, twice as
           // many as the sample takes.
           for (int i = 2000; i < 2500; ++i) in += std::to_string(i) + ",w\n";
           return in;
         }()}},
       {"in.txt", "-"},
       // 0, 5, 10, ... of the first 1,000 keys of R meet 00, 05, 010, ...
       // of S, which has as many unmatched: a tie, told of the first table.
       "natjoin: warning: in.txt:2506: 2,000 rows of 'R' found no 'k' in 'S'; 200 of the first "
       "1,000 would match with leading zeros ignored: '0' (in.txt:4) and '00' (in.txt:2506)\n"},
  };
  expect_runs(cases);
}

// A large CSV file is read a window at a time, its records split side by
// side: the lines of its rows are the same as when read on one thread.
TEST(NearMiss, LinesOfALargeFileReadSideBySide) {
  std::string big = "k,v\n";
  std::uint64_t line = 2;
  std::uint64_t near_line = 0;
  for (int i = 0; i < 200000; ++i) {
    // An empty line is written in addition to the record for the same number, so this branch does
    // not continue. The first one comes right after the header, at 0.
    if (i % 997 == 0) {
      big += "\n";  // an empty line
      ++line;
    }
    // The line break inside the quotes counts as a line of the file but does not end the record,
    // so rows and lines drift further apart as the file goes on.
    if (i % 1009 == 0) {
      big += std::to_string(i) + ",\"a\nb\"\n";  // a record of two lines
      line += 2;
      continue;
    }
    if (i == 150001) {
      big += "Near,x\n";
      near_line = line++;
      continue;
    }
    big += std::to_string(i) + ",v\n";
    ++line;
  }
  // '7' matches exactly, which leaves 'near' as the only unmatched row of the small table. The big
  // table has far more unmatched rows, but its near one lies well past the first 1,000, so the
  // small table is the one told.
  const std::vector<run_case> cases = {
      {"the row's line past many windows",
       {{"big.csv", big}, {"small.csv", "k,w\n7,a\nnear,b\n"}},
       {"--csv", "big.csv", "small.csv"},
       "natjoin: warning: big.csv:" + std::to_string(near_line) +
           ": 1 row of 'small' found no 'k' in 'big'; 1 would match with letter case ignored: "
           "'near' (small.csv:3) and 'Near' (big.csv:" +
           std::to_string(near_line) + ")\n"},
  };
  expect_runs(cases);
}

}  // namespace
}  // namespace natjoin::testing
