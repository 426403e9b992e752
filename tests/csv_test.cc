// The CSV mode and "-" for standard input and output: end to end through
// the binary, and the CSV reader on its own where buffer boundaries matter.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "relational/join.h"
#include "relational/order.h"
#include "test_util.h"
#include "text/csv_reader.h"
#include "text/csv_writer.h"

namespace natjoin::testing {
namespace {

// Tests the CSV mode from two sides: the Csv tests write files, run the binary and compare its
// streams and status, while the CsvReader tests feed bytes straight to the reader. The reader
// tests take one read in a single piece as the reference and repeat it with other piece sizes,
// buffer sizes and thread counts. The last test joins both sides: it writes random tables, lets
// the binary join them, reads the output back and compares it with the join computed in-process.
// The text mode is covered where it uses "-" for its streams.
struct csv_file {
  std::string name;
  std::string bytes;
};

// One row of the table test. The files are written under their bare names and the binary runs in
// their directory, so err can quote names such as 'R.csv' as they stand. Because err holds the
// warnings too, the same row serves the runs with and without -q.
struct csv_case {
  const char* label;
  std::vector<csv_file> files;
  std::vector<std::string> args;  // after --csv; the files by name
  int status;
  std::string out;  // standard output, exactly
  std::string err;  // standard error, exactly; with -q, the same but its warnings
};

// The lines of text that are not warnings.
std::string without_warnings(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // Puts end one past the line feed, so that the line is copied together with its end; a last
    // line without one reaches to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    // 18 is the length of the prefix. Where fewer bytes are left, compare works on those alone and
    // reports a difference, so a short last line is kept.
    if (text.compare(at, 18, "natjoin: warning: ") != 0) out += text.substr(at, end - at);
    at = end;
  }
  return out;
}

class Csv : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  void TearDown() override { remove_tree(dir_); }
  // For the tests that run the binary without giving it a directory. Its messages then hold this
  // full path, which is why their expected texts are built with path() as well.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

const char kUsage[] =
    "usage: natjoin --csv [-q] [--explain] [--threads N] [--tsv | --delimiter C]\n"
    "                     [-o RESULT] TABLE.csv...\n"
    "Try 'natjoin --help' for more information.\n";

TEST_F(Csv, CasesGiveTheirExactResultAndStatus) {
  const std::vector<csv_case> cases = {
      {"columns are put in name order and the join is the text format's",
       {{"Customers.csv",
         "name,customer,city\nAnna,1,Budapest\nBela,2,Debrecen\nCsilla,3,Szeged\n"},
        {"Orders.csv", "order,customer,item\n100,1,lamp\n101,3,chair\n102,1,desk\n103,4,sofa\n"}},
       {"Orders.csv", "Customers.csv"},
       0,
       "city,customer,item,name,order\nBudapest,1,lamp,Anna,100\nBudapest,1,desk,Anna,102\n"
       "Szeged,3,chair,Csilla,101\n",
       ""},
      {"quoted fields: delimiters, doubled quotes and line breaks inside; quoted only when needed",
       {{"R.csv",
         "k,v\n1,\"a,b\"\n2,\"say \"\"hi\"\"\"\n3,\"two\nlines\"\n4,\"cr\r\nlf\"\n5,\"plain\"\n"},
        {"S.csv", "k,w\n1,x\n2,y\n3,z\n4,\"\"\n5,\"\"\"\"\n"}},
       {"R.csv", "S.csv"},
       0,
       "k,v,w\n1,\"a,b\",x\n2,\"say \"\"hi\"\"\",y\n3,\"two\nlines\",z\n4,\"cr\r\nlf\",\n"
       "5,plain,\"\"\"\"\n",
       ""},
      {"CR LF line ends and a byte-order mark are read as LF and nothing",
       {{"R.csv",
         "\xEF\xBB\xBF"
         "b,a\r\n2,1\r\n4,3\r\n"},
        {"S.csv", "b,c\r\n2,x\r\n4,y"}},
       {"R.csv", "S.csv"},
       0,
       "a,b,c\n1,2,x\n3,4,y\n",
       ""},
      {"a lone carriage return ends a record; empty lines are skipped",
       {{"R.csv", "a,b\r1,2\r\r\n\n3,4\n\n"}},
       {"R.csv"},
       0,
       "a,b\n1,2\n3,4\n",
       ""},
      {"--tsv: tabs separate, a comma is an ordinary byte, a tab is quoted",
       {{"R.csv", "b\ta\nx,y\t1\n\"p\tq\"\t2\n"}, {"S.csv", "a\tc\n1\tone\n2\ttwo\n"}},
       {"--tsv", "R.csv", "S.csv"},
       0,
       "a\tb\tc\n1\tx,y\tone\n2\t\"p\tq\"\ttwo\n",
       ""},
      {"--delimiter ';'",
       {{"R.csv", "b;a\n\"x;y\";1\nu,v;2\n"}},
       {"--delimiter", ";", "R.csv"},
       0,
       "a;b\n1;\"x;y\"\n2;u,v\n",
       ""},
      {"an empty field is the empty value and matches another empty field",
       {{"R.csv", "a,b\n,1\nx,2\n\"\",3\n"}, {"S.csv", "a,c\n,p\nx,q\n"}},
       {"R.csv", "S.csv"},
       0,
       "a,b,c\n,1,p\nx,2,q\n,3,p\n",
       ""},
      {"a one-column record of the empty value is written \"\"",
       {{"R.csv", "a\n\"\"\nx\n"}, {"S.csv", "a\nx\n\"\"\n\"\"\n"}},
       {"R.csv", "S.csv"},
       0,
       "a\n\"\"\n\"\"\nx\n",
       ""},
      {"a short row ends in empty values, in any column order; fields past the header go",
       {{"R.csv", "c,a,b\n1\n2,x\n3,y,z,extra,more\n"}, {"S.csv", "b,d\n,empty\nz,zed\n"}},
       {"R.csv", "S.csv"},
       0,
       "a,b,c,d\n,,1,empty\nx,,2,empty\ny,z,3,zed\n",
       "natjoin: warning: R.csv:2: row of 'R' has 1 value where its header has 3 attributes: the "
       "missing values read as empty (and 1 more row with fewer values)\n"
       "natjoin: warning: R.csv:4: row of 'R' has 5 values where its header has 3 attributes: the "
       "values past the last attribute take no part\n"},
      {"ragged rows are told in a file alone too, at the line a record starts on",
       {{"R.csv", "a,b\n\"x\ny\"\n2,3,4\n1\n5\n6,7,8\n9\n"}},
       {"R.csv"},
       0,
       "a,b\n\"x\ny\",\n2,3\n1,\n5,\n6,7\n9,\n",
       "natjoin: warning: R.csv:2: row of 'R' has 1 value where its header has 2 attributes: the "
       "missing values read as empty (and 3 more rows with fewer values)\n"
       "natjoin: warning: R.csv:4: row of 'R' has 3 values where its header has 2 attributes: the "
       "values past the last attribute take no part (and 1 more row with more values)\n"},
      {"warnings come file by file as given; empty lines and CR LF count as lines",
       {{"R.csv", "a,b\n1,2\n3\n"}, {"S.csv", "b,a\r\n\r\n2,1\r\n4,3,x\r\n"}},
       {"S.csv", "R.csv"},
       0,
       "a,b\n1,2\n",
       "natjoin: warning: S.csv:4: row of 'S' has 3 values where its header has 2 attributes: the "
       "values past the last attribute take no part\n"
       "natjoin: warning: R.csv:3: row of 'R' has 1 value where its header has 2 attributes: the "
       "missing values read as empty\n"},
      {"names equal but for letter case: not matched, a Cartesian product",
       {{"A.csv", "Year,x\n2020,1\n2021,2\n"}, {"B.csv", "y,year\n3,2020\n"}},
       {"A.csv", "B.csv"},
       0,
       "Year,x,y,year\n2020,1,3,2020\n2021,2,3,2020\n",
       "natjoin: warning: B.csv:1: 'B' (1 row) shares no attribute name with 'A' (2 rows): their "
       "Cartesian product makes 2 rows\n"
       "natjoin: warning: B.csv:1: attribute 'Year' of 'A' and 'year' of 'B' differ only in letter "
       "case: they are not matched\n"},
      {"a join that matched none shows a key of each side",
       {{"R.csv", "t,v\n2010-01-01 00:00:00,1\n2010-01-02 00:00:00,2\n"},
        {"S.csv", "w,t\n9,2010-01-01 00:00\n"}},
       {"R.csv", "S.csv"},
       0,
       "t,v,w\n",
       "natjoin: warning: S.csv:1: 'S' matched no row of 'R' on 't', though both have rows: the "
       "first row of 'R' has '2010-01-01 00:00:00', the first of 'S' has '2010-01-01 00:00'\n"},
      {"bytes after a closing quote are kept; a quote inside a plain field is a byte",
       {{"R.csv", "a\n\"ab\"cd\nx\"y\n"}},
       {"R.csv"},
       0,
       "a\nabcd\n\"x\"\"y\"\n",
       ""},
      {"no shared name gives the Cartesian product, left-row-major",
       {{"R.csv", "a\n1\n2\n"}, {"S.csv", "b\np\nq\n"}},
       {"S.csv", "R.csv"},
       0,
       "a,b\n1,p\n1,q\n2,p\n2,q\n",
       "natjoin: warning: S.csv:1: 'S' (2 rows) shares no attribute name with 'R' (2 rows): their "
       "Cartesian product makes 4 rows\n"},
      {"header names are quoted like values",
       {{"R.csv", "\"x,y\",\"q\"\"\"\n1,2\n"}},
       {"R.csv"},
       0,
       "\"q\"\"\",\"x,y\"\n2,1\n",
       ""},
      {"an empty file is a table of no columns and no rows",
       {{"R.csv", "a\n1\n"}, {"E.csv", ""}},
       {"R.csv", "E.csv"},
       0,
       "a\n",
       "natjoin: warning: R.csv:1: 'R' (1 row) shares no attribute name with 'E' (0 rows): their "
       "Cartesian product makes 0 rows\n"},
      {"a duplicate column name",
       {{"R.csv", "a,b\n1,2\n"}, {"dup.csv", "id,name,id\n1,x,1\n"}},
       {"R.csv", "dup.csv"},
       2,
       "",
       "natjoin: 'dup.csv': the column name 'id' appears twice in the header\n"},
      {"a duplicate column name holding a line break is named on one line",
       {{"d.csv", "\"x\ny\",\"x\ny\"\n1,2\n"}},
       {"d.csv"},
       2,
       "",
       "natjoin: 'd.csv': the column name 'x'$'\\n''y' appears twice in the header\n"},
      {"a quote that never closes, after line breaks inside quotes",
       {{"R.csv", "a,b\n1,\"x\ny\"\r\n2,\"p\n\nq\"\n3,\"open\n4,5\n"}},
       {"R.csv"},
       2,
       "",
       "natjoin: 'R.csv' line 7: a quoted field is never closed\n"},
      {"an unclosed quote in the header",
       {{"R.csv", "\"a,b\n"}},
       {"R.csv"},
       2,
       "",
       "natjoin: 'R.csv' line 1: a quoted field is never closed\n"},
      {"a missing file",
       {},
       {"none.csv"},
       2,
       "",
       "natjoin: cannot read 'none.csv': No such file or directory\n"},
      {"no table", {}, {"-o", "out.csv"}, 2, "", std::string("natjoin: no table given\n") + kUsage},
      {"an unknown option",
       {},
       {"--tab", "R.csv"},
       2,
       "",
       std::string("natjoin: unknown option '--tab'\n") + kUsage},
      {"a delimiter of two bytes",
       {},
       {"--delimiter", ";;", "R.csv"},
       2,
       "",
       std::string("natjoin: the delimiter must be one byte: ';;'\n") + kUsage},
      {"a double quote as the delimiter",
       {},
       {"--delimiter=\"", "R.csv"},
       2,
       "",
       std::string("natjoin: the delimiter cannot be a double quote, CR or LF\n") + kUsage},
      {"two delimiters",
       {},
       {"--tsv", "--delimiter", ";", "R.csv"},
       2,
       "",
       std::string("natjoin: give one delimiter: --tsv or --delimiter C\n") + kUsage},
      {"--threads of no number",
       {},
       {"--threads", "many", "R.csv"},
       2,
       "",
       std::string("natjoin: --threads takes a whole number from 1 to 1024, not 'many'\n") +
           kUsage},
  };
  for (const csv_case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a directory of its own, since many of them reuse the names R.csv and S.csv,
    // and a file left by one case could be read by another.
    scratch s;
    const std::string& dir = s.dir;
    for (const csv_file& f : c.files) write_file(dir + "/" + f.name, f.bytes);
    std::vector<std::string> args{"--csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    process_result r = run_binary(args, "/dev/null", dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(escape(r.out), escape(c.out));
    EXPECT_EQ(r.err, c.err);
    // Warnings change neither the result nor the status; -q silences them.
    for (const char* quiet : {"-q", "--quiet"}) {
      std::vector<std::string> quiet_args = args;
      // Position 1 is right after --csv and before the case's own arguments, so the flag cannot be
      // taken for the value of an option such as --threads.
      quiet_args.insert(quiet_args.begin() + 1, quiet);
      process_result q = run_binary(quiet_args, "/dev/null", dir);
      EXPECT_EQ(q.status, c.status) << quiet;
      EXPECT_EQ(escape(q.out), escape(c.out)) << quiet;
      // Only warning lines may vanish. An error such as 'no table given' and the usage after it
      // must still be printed under -q.
      EXPECT_EQ(q.err, without_warnings(c.err)) << quiet;
    }
  }
}

// Covers where the result goes and where a table comes from: a named file, standard output by '-o
// -', and standard input by '-'. The later runs use the same S.csv, so the check that it was not
// overwritten comes last.
TEST_F(Csv, ResultFileAndStandardStreams) {
  write_file(path("R.csv"), "b,a\n2,1\n");
  write_file(path("S.csv"), "b,c\n2,3\n");
  const std::string result = "a,b,c\n1,2,3\n";

  process_result r = run_binary({"--csv", "-o", path("out.csv"), path("R.csv"), path("S.csv")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(path("out.csv")), result);

  // "-" as a table reads standard input; "-o -" is standard output.
  r = run_binary({"--csv", "-o", "-", "-", path("S.csv")}, path("R.csv"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, result);
  EXPECT_EQ(r.err, "");

  // A warning about standard input names it "-"; the result is the same.
  write_file(path("short.csv"), "b,a\n2\n");
  // The row '2' fills b and leaves a empty, so it still joins S on b = 2 and comes out as ',2,3'.
  // The status stays 0, as a short row is a warning and not an error.
  r = run_binary({"--csv", "-o", path("short-out.csv"), "-", path("S.csv")}, path("short.csv"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "natjoin: warning: -:2: row of '-' has 1 value where its header has 2 attributes: "
            "the missing values read as empty\n");
  EXPECT_EQ(read_file(path("short-out.csv")), "a,b,c\n,2,3\n");

  // Standard input can supply just one table, so a second '-' is refused as a command line error,
  // with the usage text.
  r = run_binary({"--csv", "-", "-"}, path("R.csv"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string("natjoin: standard input ('-') given twice\n") + kUsage);

  // The result may not overwrite a table.
  r = run_binary({"--csv", "-o", path("S.csv"), path("R.csv"), path("S.csv")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "natjoin: a table and the result are the same file: '" + path("S.csv") + "'\n");
  // The status alone would not show whether the file was emptied before the refusal, so its bytes
  // are compared as well.
  EXPECT_EQ(read_file(path("S.csv")), "b,c\n2,3\n");
}

// The report and the thread count change neither the result nor the
// status; the report names how the join was computed.
TEST_F(Csv, ExplainAndEveryThreadCountGiveTheSameResult) {
  // Multiples of 7 keep their own number as key; the other 51,428 rows of big share the keys 0 to
  // 4. For example, row 14 has key 14 and row 13 has key 3.
  std::string big = "k,v\n", small = "k,name\n";
  for (int i = 0; i < 60000; ++i) {
    // Most rows on a few keys, so that a key's rows span several units.
    big += std::to_string(i % 7 == 0 ? i : i % 5) + ",\"v " + std::to_string(i) + "\"\n";
  }
  // Keys 0 to 2999 occur once each, so a row of big matches at most one row here. The result has
  // 51,857 rows: the 51,428 on shared keys and the 429 multiples of 7 below 3000.
  for (int i = 0; i < 3000; ++i) small += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  write_file(path("big.csv"), big);
  write_file(path("small.csv"), small);
  const process_result one =
      run_binary({"--csv", "-q", "--threads", "1", path("big.csv"), path("small.csv")});
  // Stops the test here if the reference run failed, as the comparisons below would mean nothing
  // without it.
  ASSERT_EQ(one.status, 0) << one.err;
  // Makes sure that the reference is a large result, so that equality with it is not met by empty
  // outputs.
  EXPECT_GT(one.out.size(), 60000u);
  for (const char* threads : {"2", "7"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const process_result r = run_binary(
        {"--csv", "--explain", "--threads", threads, path("big.csv"), path("small.csv")});
    EXPECT_EQ(r.status, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both outputs, which are large.
    EXPECT_TRUE(r.out == one.out);
    // The size given is the files' together.
    char size[32];
    // The report counts a megabyte as 1,000,000 bytes and shows one decimal, so the expected text
    // is formed the same way from the lengths of the two inputs.
    std::snprintf(size, sizeof size, "(%.1f MB)\n",
                  static_cast<double>(big.size() + small.size()) / 1e6);
    // The report names one file and counts the rest, which with two tables is 'and 1 more'.
    EXPECT_NE(r.err.find(" and 1 more " + std::string(size)), std::string::npos) << r.err;
    // "name" sorts before "v": the small table leads, and is indexed.
    EXPECT_NE(r.err.find("  join order: 'small', 'big'\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("    " + std::string(threads) + " threads,"), std::string::npos) << r.err;
    // Pins the side that is indexed: the 3,000 rows of small go into the index and the 60,000 rows
    // of big are looked up in it. Row counts in the report have thousands separators.
    EXPECT_NE(r.err.find("build on the left: index 'small' (3,000 rows), look up each row of "
                         "'big' (60,000 rows)"),
              std::string::npos)
        << r.err;
  }
}

// The error is in the second table, found only by reading its rows, and an earlier result already
// stands in the output file. The file must end up empty, so that the old result is not left there
// after a failed run.
TEST_F(Csv, BadCsvLeavesTheResultFileEmpty) {
  write_file(path("R.csv"), "a,b\n1,2\n");
  write_file(path("bad.csv"), "a,c\n1,\"open\n");
  write_file(path("out.csv"), "an earlier result\n");
  process_result r = run_binary({"--csv", path("R.csv"), path("bad.csv"), "-o", path("out.csv")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "natjoin: '" + path("bad.csv") + "' line 2: a quoted field is never closed\n");
  EXPECT_EQ(read_file(path("out.csv")), "");
  // On standard output, nothing at all.
  r = run_binary({"--csv", path("R.csv"), path("bad.csv")});
  EXPECT_EQ(r.status, 2);
  // The join needs the tables read first, so a quote left open in the last one must stop the run
  // before a byte of the result is printed.
  EXPECT_EQ(r.out, "");
}

const char kInput[] = "(R,S)\n\nR(a int,b int)\n1,2\n3,4\n\nS(b int,c x)\n2,y\n";
// The text mode repeats its input, then adds an empty line and the result table. R's row 3,4 has
// no partner on b in S, so just 1,2,y is left.
const char kOutput[] =
    "(R,S)\n\nR(a int,b int)\n1,2\n3,4\n\nS(b int,c x)\n2,y\n\nresult(a int,b int,c x)\n1,2,y\n";
const char kConflict[] = "(R,S)\n\nR(a int)\n1\n\nS(a text)\n1\n";
// On a type conflict the output is the repeated input alone, with no result block after it. It has
// the same bytes as kConflict but is kept apart because it states what is expected and not what is
// given.
const char kConflictEcho[] = "(R,S)\n\nR(a int)\n1\n\nS(a text)\n1\n";
// The second line gives the shared attribute with its type in each of the two tables: 'a int' from
// R and 'a text' from S.
const char kConflictReport[] = "Hiba a bemeneti adatokban!\na int eltero a text\n";

TEST_F(Csv, TextModeReadsAndWritesStandardStreams) {
  write_file(path("in.txt"), kInput);
  write_file(path("conflict.txt"), kConflict);

  process_result r = run_binary({"-", path("out.txt")}, path("in.txt"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(path("out.txt")), kOutput);

  r = run_binary({path("in.txt"), "-"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kOutput);
  EXPECT_EQ(r.err, "");

  // Both paths may be '-' here, because the first is the input and the second the output. In CSV
  // mode two '-' would be two tables from one stream, which is refused.
  r = run_binary({"-", "-"}, path("in.txt"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kOutput);

  // With the output on standard output, the conflict's lines go to
  // standard error; to a file, they stay on standard output.
  // (after the English line, which standard error always gets).
  r = run_binary({path("conflict.txt"), "-"});
  // A type conflict exits with 1, while the refusals and read errors in these tests exit with 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kConflictEcho);
  // The message gives the line of each table's header: 3 for R and 6 for S. The two report lines
  // follow it, since standard output is taken by the repeated input.
  EXPECT_EQ(r.err, "natjoin: type conflict: attribute 'a' is 'int' in 'R' (" +
                       path("conflict.txt") + ":3) and 'text' in 'S' (" + path("conflict.txt") +
                       ":6): a matched attribute must have one type\n" + kConflictReport);
  r = run_binary({"-", path("out.txt")}, path("conflict.txt"));
  EXPECT_EQ(r.status, 1);
  // With the table text going to a file, standard output is free for the report, and holds nothing
  // else.
  EXPECT_EQ(r.out, kConflictReport);
  EXPECT_EQ(read_file(path("out.txt")), kConflictEcho);

  // Standard input that is the output file is refused before it is emptied.
  r = run_binary({"-", path("in.txt")}, path("in.txt"));
  // '-' is no path that could be compared with the output's name, so the clash is only found by
  // looking at which file standard input really is.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "natjoin: input and output are the same file: '" + path("in.txt") + "'\n");
  EXPECT_EQ(read_file(path("in.txt")), kInput);
}

// Hands out bytes `step` at a time.
table read_csv(const std::string& bytes, char delimiter, std::size_t step, std::size_t block,
               csv_problem* problem = nullptr) {
  trickle_source source(bytes, step);
  csv_table_reader reader(&source, delimiter, block);
  table t;
  // Rows are read only after the header has been read successfully. When the header fails, the
  // table is returned as it is and the reason is in the reader's problem.
  if (reader.read_header(&t)) reader.read_rows(&t);
  // Copied out before returning, because the reader ends with this function. The table is used
  // after both reader and source are gone, so it must not refer to memory of theirs.
  if (problem != nullptr) *problem = reader.problem();
  return t;
}

TEST(CsvReader, AnyBufferBoundaryReadsTheSame) {
  // Records that cross the reader's buffer at every byte: quotes split from
  // their doubles, CR from LF, long values, and the fast path's lines.
  const std::vector<std::string> inputs = {
      "a,b\n1,2\n\"x\"\"y\",\"p\r\nq\"\r\n" + std::string(300, 'v') + ",3\n,\n4,5",
      "\xEF\xBB\xBF"
      "b,a\r\r\n1,2\r3,\"\"\"\"\n\n\n5,6,7\n8",
      "c,b,a\n1,2,3\n\"4\"x,5\n" + std::string(200, '"') + "\n6,7,8\n",
      "a\n\"open\n1\n",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(escape(in));
    csv_problem whole_problem;
    // The reference read: the step is longer than the input and the block is 1 MiB, so no record
    // is split between two pieces.
    const table whole = read_csv(in, ',', in.size() + 1, 1 << 20, &whole_problem);
    for (std::size_t step : {1, 2, 3, 7}) {
      // All of these blocks are shorter than the value of 300 bytes and the run of 200 quotes, so
      // the reader has to make room beyond its first buffer. 17 next to 16 shifts where the
      // boundaries fall.
      for (std::size_t block : {16, 17, 64}) {
        csv_problem problem;
        const table t = read_csv(in, ',', step, block, &problem);
        EXPECT_EQ(t.descs, whole.descs) << step << " " << block;
        EXPECT_EQ(rows_of(t), rows_of(whole)) << step << " " << block;
        EXPECT_EQ(problem.error, whole_problem.error);
        EXPECT_EQ(problem.line, whole_problem.line);
      }
    }
  }
  csv_problem problem;
  // The loop above only shows that the reads agree with each other. These checks fix the actual
  // answers for two of the inputs, so that an error common to all the reads is noticed.
  read_csv(inputs[3], ',', 1, 16, &problem);
  EXPECT_EQ(problem.error, csv_error::unclosed_quote);
  EXPECT_EQ(problem.line, 2u);
  const table t = read_csv(inputs[0], ',', 5, 16);
  // Shows the rules at work: a doubled quote becomes one, CR LF inside quotes is kept, a record of
  // a lone comma is two empty values, and the last record needs no line end.
  EXPECT_EQ(
      rows_of(t),
      (std::vector<plain_row>{
          {"1", "2"}, {"x\"y", "p\r\nq"}, {std::string(300, 'v'), "3"}, {"", ""}, {"4", "5"}}));
}

// A table of 40 MB from a source of unknown size, so that its buffers move
// many times as they grow: every record, quoted ones among the plain,
// comes out as written, in name order.
TEST(CsvReader, LargeTableReadsAsWritten) {
  // Every 5000th record's b needs quotes: it holds a comma and a quote.
  auto values = [](std::uint32_t i) {
    std::string b = "v";
    if (i % 5000 == 0) b = "q,\"" + std::to_string(i);
    // The product wraps at 32 bits, and as the factor is odd, different i give different values: 1
    // gives 2654435761 and 2 gives 1013904226. A row that is lost, repeated or moved therefore
    // shows up in column a.
    return std::pair<std::string, std::string>{std::to_string(i * 2654435761u), b};
  };
  std::string in = "b,a\n";
  std::uint32_t n = 0;
  // Stops at the first record that reaches 40 MiB. n counts the records and is later the expected
  // number of rows.
  for (; in.size() < 40u << 20; ++n) {
    const auto [a, b] = values(n);
    // Writes by hand the quoted form of what values() returns: for 5000 the field is "q,""5000" in
    // the file and q,"5000 once read. Not using the CSV writer here keeps the test independent of
    // it.
    if (n % 5000 == 0) {
      in += "\"q,\"\"";
      in += std::to_string(n);
      in += '"';
    } else {
      in += b;
    }
    in += ',';
    in += a;
    in += '\n';
  }
  const table t = read_csv(in, ',', 1 << 20, 1 << 20);
  ASSERT_EQ(t.descs.size(), 2u);
  // The file has b first, but a table keeps its columns in name order, so index 0 is a and the
  // comparisons below use row[0] for a.
  EXPECT_EQ(t.descs[0].name, "a");
  // An assertion that stops the test, because the loop below indexes the rows up to n.
  ASSERT_EQ(t.rows.size(), n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto [a, b] = values(i);
    const row_view row = t.rows[i];
    ASSERT_EQ(row[0], a) << i;
    ASSERT_EQ(row[1], b) << i;
  }
}

// Large inputs, whose records are parsed by the pool's workers in
// stretches cut where records start, read as one thread reads them: the
// rows, the widths, whether values need quotes, and the problem with its
// line; with no quote at all, with quoted fields here and there (holding
// delimiters, doubled quotes, line feeds, CR LF and lone carriage returns,
// bytes after their closing quote), with every field quoted, with quotes
// inside unquoted fields, columns out of name order, empty lines, lone
// carriage returns ending records, rows of other widths, and a quote that
// never closes at the end.
TEST(CsvReader, LargeInputsReadTheSameOnAnyPool) {
  // A fixed seed makes the inputs the same on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  const std::vector<std::string> quoted = {"\"a,b\"",  "\"x\"\"y\"", "\"l\nf\"", "\"c\r\nl\"",
                                           "\"r\rr\"", "\"q\"tail",  "\"\"",     "\"\n\n\""};
  // These go in without quotes around them. The lone carriage return ends the record in the
  // middle, leaving a shorter row and starting another with the fields that follow.
  const std::vector<std::string> odd = {"a\"b", "", "\r", "x y"};
  // About one field in quote_every is quoted; 1 quotes every field and 0 none. With 0 the values
  // in odd still turn up, including the one with a quote inside an unquoted field.
  auto make = [&](const std::string& header, std::size_t columns, unsigned quote_every,
                  const std::string& end) {
    std::string in = header;
    while (in.size() < (std::size_t{6} << 20)) {
      std::size_t fields = columns;
      // About one record in 500 gets another width, from 1 to columns + 2 fields. With 3 columns
      // that is 1 to 5, so rows that are too short, too long and just right all occur.
      if (rng() % 500 == 0) fields = 1 + rng() % (columns + 2);
      for (std::size_t f = 0; f < fields; ++f) {
        if (f > 0) in += ',';
        const unsigned pick = rng();
        // The remainder decides whether the field is quoted and the quotient decides which value
        // it gets, so one random number serves both choices. The test for 0 comes first because a
        // remainder by 0 is undefined.
        if (quote_every != 0 && pick % quote_every == 0) {
          in += quoted[pick / quote_every % quoted.size()];
        } else if (pick % 997 == 0) {
          in += odd[pick / 997 % odd.size()];
        } else {
          in += std::to_string(pick % 100000);
        }
      }
      // Out of 400 records about one each ends in CR LF, in a lone carriage return, or in a line
      // feed followed by an empty line; the others end in a plain line feed.
      const unsigned line_end = rng() % 400;
      in += line_end == 0 ? "\r\n" : line_end == 1 ? "\r" : line_end == 2 ? "\n\n" : "\n";
    }
    return in + end;
  };
  // The calls of make share one generator and the list is evaluated in order, so a new input put
  // before another changes the random bytes of those after it.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"no quote", make("a,b,c\n", 3, 0, "")},
      {"quotes here and there", make("c,a,b\r\n", 3, 2000, "1,2,3")},
      {"every field quoted", make("\xEF\xBB\xBF"
                                  "b,a\n",
                                  2, 1, "")},
      {"a quote that never closes", make("a,b\n", 2, 300, "1,\"open\n2,3\n")},
      // Records longer than the room left before the bytes read ahead, and
      // than a window, so that a window's unparsed end moves.
      {"records of 300 KiB and 3 MiB",
       make("a,b\n", 2, 0, "") + "\"" + std::string(300 << 10, 'x') + "\n\",1\n2,\"" +
           std::string(3 << 20, '\n') + "\"\n" + make("", 2, 0, "")},
  };
  // Gathers what the reader reports beside the table, because the reader itself is gone once the
  // read lambda returns.
  struct read_result {
    table t;
    width_tally widths;
    bool plain = false;
    csv_problem problem;
    std::size_t header_line = 0;
  };
  auto read = [](const std::string& bytes, std::size_t step, thread_pool& pool) {
    trickle_source source(bytes, step);
    csv_table_reader reader(&source, ',');
    read_result r;
    // Given a pool, read_rows may share the parsing among its workers; read_csv above calls it
    // without one.
    if (reader.read_header(&r.t)) reader.read_rows(&r.t, &pool);
    r.widths = reader.widths();
    r.plain = reader.plain_values();
    r.problem = reader.problem();
    r.header_line = reader.header_line();
    return r;
  };
  for (const auto& [label, in] : inputs) {
    SCOPED_TRACE(label);
    // The reference is read by one thread from a source that hands over the whole input at once.
    const read_result want = read(in, in.size(), test_pool(1));
    // Makes sure that there is enough input to be divided among workers; on a small table the
    // comparisons could pass without any parallel work.
    ASSERT_GT(want.t.rows.size(), 100000u);
    for (const unsigned threads : {2u, 4u, 8u}) {
      // The odd step of 1 MiB + 3 lets the pieces end at ever different places inside records,
      // while the full size delivers everything in one read.
      for (const std::size_t step : {in.size(), (std::size_t{1} << 20) + 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " + std::to_string(step));
        const read_result got = read(in, step, test_pool(threads));
        EXPECT_EQ(got.t.descs, want.t.descs);
        ASSERT_TRUE(got.t.rows == want.t.rows);
        EXPECT_EQ(got.widths.narrow, want.widths.narrow);
        EXPECT_EQ(got.widths.wide, want.widths.wide);
        // A line number depends on all line ends before it, those inside quotes included. A row
        // met by a later worker can get the right number only with the counts of the stretches
        // before its own.
        EXPECT_EQ(got.widths.first_narrow_line, want.widths.first_narrow_line);
        EXPECT_EQ(got.widths.first_wide_line, want.widths.first_wide_line);
        EXPECT_EQ(got.widths.first_narrow_values, want.widths.first_narrow_values);
        EXPECT_EQ(got.widths.first_wide_values, want.widths.first_wide_values);
        EXPECT_EQ(got.plain, want.plain);
        EXPECT_EQ(got.problem.error, want.problem.error);
        // For the input with the open quote this is a line near the end of more than 6 MiB, so it
        // also checks the line count over all the stretches.
        EXPECT_EQ(got.problem.line, want.problem.line);
        EXPECT_EQ(got.header_line, want.header_line);
      }
    }
  }
  // A read that fails, whichever worker makes it: the failure is told, and
  // the rows read before it are the first rows of the table.
  const std::string& in = inputs[0].second;
  const table whole = read(in, in.size(), test_pool(1)).t;
  for (const unsigned threads : {1u, 2u, 8u}) {
    // One failure falls about halfway through the input, with many rows still to come, the other
    // 10 bytes before its end, where nearly everything has been read.
    for (const std::size_t fail_after : {std::size_t{3} << 20, in.size() - 10}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, failing after " +
                   std::to_string(fail_after));
      // Hands out 64 KiB at a time and fails with EIO after fail_after bytes, which is far beyond
      // the header, so read_header still succeeds.
      trickle_source source(in, std::size_t{1} << 16, fail_after, EIO);
      csv_table_reader reader(&source, ',');
      table t;
      ASSERT_TRUE(reader.read_header(&t));
      EXPECT_FALSE(reader.read_rows(&t, &test_pool(threads)));
      EXPECT_EQ(reader.problem().error, csv_error::read_failed);
      // The system's error number has to reach the caller unchanged, even when the failing read
      // was made by a worker.
      EXPECT_EQ(reader.problem().sys_error, EIO);
      // Some rows must be missing, as the input was cut off. It also keeps the index into
      // whole.rows below within range.
      ASSERT_LT(t.rows.size(), whole.rows.size());
      for (std::size_t i = 0; i < t.rows.size(); ++i) {
        // Row i is compared with row i of the full read, so a gap or a swap between stretches
        // fails even when the number of rows looks right.
        ASSERT_EQ(t.rows[i].bytes(), whole.rows[i].bytes()) << i;
      }
    }
  }
}

// Random values, many of which need quotes, through the binary's CSV mode
// (large enough for the two-core writer) and back through the reader: the
// rows are the in-process join's, in its order.
TEST_F(Csv, ResultReadsBackAsTheJoinOfTheTablesRead) {
  std::mt19937 rng(7);
  // Besides plain letters this has the delimiter, the quote and both line end bytes, which have to
  // be quoted to survive, and a semicolon, which is ordinary when commas separate.
  const std::string alphabet = "ab,\"\n\r;x";
  auto value = [&] {
    std::string v;
    // Lengths run from 0 to 3, so empty values are frequent.
    const std::size_t n = rng() % 4;
    for (std::size_t i = 0; i < n; ++i) v += alphabet[rng() % alphabet.size()];
    return v;
  };
  auto field = [](const std::string& v) {
    std::string out;
    char buf[256];
    // put_csv_field returns the end of what it wrote. The longest case is three quotes, which
    // become six inside a pair of quotes: 8 bytes, well within the buffer.
    char* end = put_csv_field(v, ',', buf);
    out.assign(buf, end);
    return out;
  };
  // R(k, v, w) with the columns in file order w, k, v; S(k, z).
  std::string r_bytes = "w,k,v\n", s_bytes = "z,k\n";
  // With 6000 rows on each side and 3000 keys, a key has about two rows in each table, which gives
  // about 12,000 joined rows, well above the 4096 asked for below.
  for (int i = 0; i < 6000; ++i) {
    const std::string k = std::to_string(rng() % 3000);
    r_bytes += field(value()) + "," + k + "," + field(value()) + "\n";
    s_bytes += field(value()) + "," + std::to_string(rng() % 3000) + "\n";
  }
  write_file(path("R.csv"), r_bytes);
  write_file(path("S.csv"), s_bytes);
  // S is given before R here, while the vector below holds R first, so the result must not depend
  // on the order in which the tables are named.
  process_result r = run_binary({"--csv", path("S.csv"), path("R.csv")});
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<table> tables = {read_csv(r_bytes, ',', 1 << 20, 1 << 20),
                               read_csv(s_bytes, ',', 1 << 20, 1 << 20)};
  // Must come before join_all: the order of the tables decides the order of the result's rows, and
  // the comparison at the end depends on it.
  sort_tables(tables);
  join_result expected = join_all(tables);
  ASSERT_FALSE(expected.conflict);
  ASSERT_GT(expected.result.rows.size(), 4096u);
  // Reads the binary's output with the same reader as the inputs. A value written without the
  // quotes it needs would split here into other fields or records.
  const table got = read_csv(r.out, ',', 1 << 20, 1 << 20);
  EXPECT_EQ(got.descs, expected.result.descs);
  // Compares the rows in sequence, so their order counts as well as their values; a mismatch does
  // not print the thousands of rows.
  EXPECT_TRUE(rows_of(got) == rows_of(expected.result));
}

}  // namespace
}  // namespace natjoin::testing
